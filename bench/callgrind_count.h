// SPDX-License-Identifier: LGPL-2.1-or-later
// Instruction counts from callgrind: the same figure on every machine,
// unlike time. Used by the benchmarks that count what the library adds.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace owc_bench {

inline bool have_valgrind() {
    return system("valgrind --version >/dev/null 2>&1") == 0;
}

// Instructions callgrind counted, in the named function only (or the whole
// run when function is empty), for argv run with LD_PRELOAD=preload; -1 when
// the run failed.
inline long long instructions(const std::string &preload, const std::string &function,
                              const std::vector<std::string> &argv) {
    char out[] = "/tmp/owc-callgrind-XXXXXX";
    const int fd = mkstemp(out);
    if (fd < 0)
        return -1;
    close(fd);
    std::string cmd = "valgrind --tool=callgrind -q --callgrind-out-file=" + std::string(out);
    if (!function.empty())
        cmd += " --toggle-collect=" + function;
    cmd = (preload.empty() ? "env -u LD_PRELOAD " : "env LD_PRELOAD=" + preload + " ") + cmd;
    for (const std::string &a : argv)
        cmd += " " + a;
    cmd += " >/dev/null 2>&1";
    long long total = -1;
    if (system(cmd.c_str()) == 0) {
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
                total = std::stoll(line.substr(line.find(':') + 1));
    }
    unlink(out);
    return total;
}

}  // namespace owc_bench
