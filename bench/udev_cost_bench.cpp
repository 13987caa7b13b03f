// SPDX-License-Identifier: LGPL-2.1-or-later
// What the libudev functions cost, counted by callgrind in instructions (the
// same count on every machine, unlike time):
// - forwarded libudev calls on a kernel device, with the library preloaded
//   against libudev alone: extra instructions per call;
// - a process that does not use libudev, with the library against the same
//   library built without its libudev functions: extra instructions per libc
//   call, and for the whole run of /bin/true.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "callgrind_count.h"

namespace {

using owc_bench::have_valgrind;
using owc_bench::instructions;

constexpr long kCallsPerRound = 8;  // udev_cost_probe's loops
constexpr long kFewRounds = 1000, kManyRounds = 11000;

// Instructions per call: the difference between two loop lengths, so that
// whatever the loop does once cancels out.
double per_call(const std::string &preload, const char *mode, const char *function) {
    const std::string probe = OWC_BENCH_PROBE;
    const long long few = instructions(preload, function, {probe, mode, std::to_string(kFewRounds)});
    const long long many = instructions(preload, function, {probe, mode, std::to_string(kManyRounds)});
    if (few < 0 || many < 0)
        return -1;
    return double(many - few) / double((kManyRounds - kFewRounds) * kCallsPerRound);
}

}  // namespace

int main() {
    if (!have_valgrind()) {
        printf("udev_cost_bench: skipped, valgrind is not installed (scripts/install-deps bench)\n");
        return 0;
    }
    const std::string lib = OWC_BENCH_LIBRARY, without = OWC_BENCH_LIBRARY_WITHOUT_UDEV;

    const double bare = per_call("", "udev", "owc_bench_udev_loop");
    const double ours = per_call(lib, "udev", "owc_bench_udev_loop");
    printf("forwarded libudev calls: %.1f instructions per call with the library, %.1f without: %+.1f each\n", ours,
           bare, ours - bare);

    const double plain = per_call(without, "libc", "owc_bench_libc_loop");
    const double with_udev = per_call(lib, "libc", "owc_bench_libc_loop");
    printf(
        "libc calls in a process without libudev: %.1f instructions per call with the libudev functions, "
        "%.1f without: %+.1f each\n",
        with_udev, plain, with_udev - plain);

    const long long run_plain = instructions(without, "", {"/bin/true"});
    const long long run_udev = instructions(lib, "", {"/bin/true"});
    printf("whole run of /bin/true: %lld instructions with the libudev functions, %lld without: %+lld (%+.3f%%)\n",
           run_udev, run_plain, run_udev - run_plain, 100.0 * double(run_udev - run_plain) / double(run_plain));
    return 0;
}
