// SPDX-License-Identifier: LGPL-2.1-or-later
// Benchmarks that measure the library from inside a preloaded process: the
// first start re-executes itself with LD_PRELOAD and a private socket
// directory, exactly as tests/harness does for the tests.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ondrave/protocol/paths.h"

namespace owc_bench {

inline constexpr const char *kPreloadedMarker = "OWC_BENCH_PRELOADED";

// Returns the private socket directory once running preloaded; the first
// call re-executes the program and does not return. OWC_BENCH_LIBRARY in
// the environment names another build of the library to measure (an A/B
// run against an older one).
inline std::string run_preloaded(char **argv, const char *library) {
    if (const char *dir = getenv(kPreloadedMarker))
        return dir;
    if (const char *other = getenv("OWC_BENCH_LIBRARY"); other != nullptr && *other != '\0')
        library = other;
    char tmpl[] = "/tmp/owc-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        exit(99);
    }
    setenv(kPreloadedMarker, tmpl, 1);
    setenv(OWC_ENV_SOCKET_DIR, tmpl, 1);
    unsetenv(OWC_ENV_DEVICE);
    unsetenv(OWC_ENV_LOG);
    setenv("LD_PRELOAD", library, 1);
    execv("/proc/self/exe", argv);
    perror("re-exec with the library preloaded");
    exit(98);
}

inline void remove_private_dir(const std::string &dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace owc_bench
