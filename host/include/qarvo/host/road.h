// A road is one end-to-end run the reference host can drive: it loads a
// plug-in, feeds it generated input and reports what came out. Each road
// registers itself under a name; `qarvo-host <road> [args]` runs it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qarvo::host {

struct Road {
  std::string name;
  std::string usage;
  // Returns the process exit code.
  std::function<int(const std::vector<std::string>& args)> run;
};

std::vector<Road>& roads();

struct RoadRegistration {
  explicit RoadRegistration(Road road) { roads().push_back(std::move(road)); }
};

}  // namespace qarvo::host
