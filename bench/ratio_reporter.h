// The console reporter every benchmark here runs under: it prints the usual
// table and keeps, for each benchmark, the real time per iteration of its
// fastest repetition (--benchmark_repetitions=N: on a shared machine the
// others carry other work's time), so that main() can print ratios after the
// table.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qarvo_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0 || r.run_type != Run::RT_Iteration) continue;
      const double t = r.real_accumulated_time / static_cast<double>(r.iterations);
      const auto [it, fresh] = seconds.emplace(r.benchmark_name(), t);
      if (!fresh && t < it->second) it->second = t;
    }
  }

  // a's time over b's; empty when either did not run or b took no time.
  std::optional<double> ratio(const std::string& a, const std::string& b) const {
    const auto x = seconds.find(a), y = seconds.find(b);
    if (x == seconds.end() || y == seconds.end() || y->second <= 0) return std::nullopt;
    return x->second / y->second;
  }

  // Seconds per iteration by benchmark name (with its arguments).
  std::map<std::string, double> seconds;
};

}  // namespace qarvo_bench
