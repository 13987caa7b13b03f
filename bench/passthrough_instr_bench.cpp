// SPDX-License-Identifier: LGPL-2.1-or-later
// What the library adds to calls that are not its own, counted by callgrind
// in instructions (the same count on every machine): each case of
// passthrough_probe run without and with the library preloaded, at two
// loop lengths so that whatever the loop does once cancels out.
#include <stdio.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "callgrind_count.h"

namespace {

// The two lengths differ by 1000 rounds: counts of 50,000 and 250,000 instructions would give 200
// per round, with start-up cost subtracted away.
constexpr long kFewRounds = 200, kManyRounds = 1200;
constexpr double kTarget = 20;

// Takes names and call counts from the probe's own table, so a case added there appears here
// unaided. If popen fails the list is empty and main prints no rows.
std::vector<std::pair<std::string, int>> cases(const std::string &dir) {
    std::vector<std::pair<std::string, int>> out;
    // The probe ignores the directory for --list but still needs it, because the option must be
    // its second argument.
    FILE *p = popen(("env -u LD_PRELOAD " OWC_BENCH_PROBE " " + dir + " --list").c_str(), "r");
    if (p == nullptr)
        return out;
    char line[256];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        const size_t tab = s.find('\t');
        // "dup+close\t2\n" becomes the name "dup+close" and 2, as atoi stops at the newline.
        if (tab != std::string::npos)
            out.emplace_back(s.substr(0, tab), atoi(s.c_str() + tab + 1));
    }
    pclose(p);
    return out;
}

// Instructions per round of one case.
double per_round(const std::string &preload, const std::string &dir, const std::string &name) {
    // Names such as "openat(dir, relative)+close" hold spaces and parentheses, which a shell would
    // otherwise interpret.
    const std::string quoted = "'" + name + "'";
    const long long few =
        owc_bench::instructions(preload, "owc_probe_loop", {OWC_BENCH_PROBE, dir, quoted, std::to_string(kFewRounds)});
    const long long many =
        owc_bench::instructions(preload, "owc_probe_loop", {OWC_BENCH_PROBE, dir, quoted, std::to_string(kManyRounds)});
    // A negative count marks a failed run; -1 passes that on to main, which skips the case.
    if (few < 0 || many < 0)
        return -1;
    return double(many - few) / double(kManyRounds - kFewRounds);
}

}  // namespace

int main() {
    if (!owc_bench::have_valgrind()) {
        printf("passthrough_instr_bench: skipped, valgrind is not installed (scripts/install-deps bench)\n");
        return 0;
    }
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/owc-passthrough-instr-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = tmpl;
    printf(
        "Instructions the library adds to calls that are not its own (callgrind, %s preloaded).\n"
        "Target: <= %.0f extra instructions per call.\n\n",
        OWC_BENCH_LIBRARY, kTarget);
    printf("%-30s %14s %16s %12s\n", "case", "libc (/round)", "extra (/round)", "extra/call");
    double worst = 0;
    std::string worst_name;
    for (const auto &[name, calls] : cases(dir)) {
        const double plain = per_round("", dir, name);
        const double ours = per_round(OWC_BENCH_LIBRARY, dir, name);
        if (plain < 0 || ours < 0) {
            printf("%-30s failed to run\n", name.c_str());
            continue;
        }
        // For the directory listing, 90 extra instructions per round over 6 calls is 15 per call,
        // within the target.
        const double per_call = (ours - plain) / calls;
        printf("%-30s %14.1f %16.1f %12.1f%s\n", name.c_str(), plain, ours - plain, per_call,
               per_call > kTarget ? "  > target" : "");
        if (per_call > worst) {
            worst = per_call;
            worst_name = name;
        }
    }
    printf("\nworst: %.1f extra instructions per call (%s); target <= %.0f\n", worst, worst_name.c_str(), kTarget);
    // The probe leaves pt-file behind, so the directory is not empty.
    system(("rm -rf " + dir).c_str());
    return 0;
}
