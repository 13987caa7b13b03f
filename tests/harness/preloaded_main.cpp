// SPDX-License-Identifier: LGPL-2.1-or-later
// main() of the test programs that run with the library preloaded. The
// first start re-executes itself with LD_PRELOAD and a private socket
// directory, so that every test process (ctest runs them in parallel) has
// its own frame-source socket, exactly as a user's process would.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "ondrave/protocol/paths.h"

namespace {

constexpr const char *kMarker = "OWC_TEST_PRELOADED";

void remove_socket_dir() {
    const char *dir = getenv(kMarker);
    if (dir != nullptr && strncmp(dir, "/tmp/owc-sock-", 14) == 0) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (getenv(kMarker) == nullptr) {
        char tmpl[] = "/tmp/owc-sock-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return 99;
        setenv(kMarker, tmpl, 1);
        setenv(OWC_ENV_SOCKET_DIR, tmpl, 1);
        unsetenv(OWC_ENV_DEVICE);
        unsetenv(OWC_ENV_LOG);
        setenv("LD_PRELOAD", owc_test::preload_value().c_str(), 1);
        if (getenv("TSAN_OPTIONS") == nullptr && owc_test::tsan_suppressions()[0] != '\0')
            setenv("TSAN_OPTIONS", (std::string("suppressions=") + owc_test::tsan_suppressions()).c_str(), 1);
        if (getenv("LSAN_OPTIONS") == nullptr && owc_test::lsan_suppressions()[0] != '\0')
            setenv("LSAN_OPTIONS", (std::string("suppressions=") + owc_test::lsan_suppressions()).c_str(), 1);
        execv("/proc/self/exe", argv);
        return 98;
    }
    atexit(remove_socket_dir);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
