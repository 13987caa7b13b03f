// SPDX-License-Identifier: LGPL-2.1-or-later
// The console table, then ratios of one benchmark's time per iteration to
// another's from the same run (with --benchmark_repetitions, the medians).
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

namespace owc_bench {

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                times.emplace(r.run_name.str(), r.GetAdjustedRealTime());
            else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                times[r.run_name.str()] = r.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> times;
};

inline void print_ratio(const ratio_reporter &rep, const char *label, const std::string &a, const std::string &b,
                        const char *target) {
    const auto ia = rep.times.find(a), ib = rep.times.find(b);
    if (ia == rep.times.end() || ib == rep.times.end() || ib->second <= 0)
        return;
    printf("%-44s %6.3fx  (%s / %s)%s\n", label, ia->second / ib->second, a.c_str(), b.c_str(), target);
}

}  // namespace owc_bench
