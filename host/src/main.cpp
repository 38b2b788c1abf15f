// qarvo-host: the reference transcoder host. `qarvo-host <road> [args]` runs
// one road; with no arguments it lists them.
#include <cstdio>
#include <exception>

#include "qarvo/host/plugin_library.h"
#include "qarvo/host/road.h"

namespace qarvo::host {
std::vector<Road>& roads() {
  static std::vector<Road> all;
  return all;
}
}  // namespace qarvo::host

int main(int argc, char** argv) {
  using namespace qarvo::host;
  if (argc < 2) {
    std::printf("usage: qarvo-host <road> [args]\nroads:\n");
    for (const Road& r : roads()) std::printf("  %s %s\n", r.name.c_str(), r.usage.c_str());
    return 2;
  }
  for (const Road& r : roads()) {
    if (r.name != argv[1]) continue;
    try {
      return r.run(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qarvo-host %s: %s\n", argv[1], e.what());
      return 1;
    }
  }
  std::fprintf(stderr, "qarvo-host: no road named %s\n", argv[1]);
  return 2;
}
