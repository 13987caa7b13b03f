// SPDX-License-Identifier: LGPL-2.1-or-later
// The command that runs with the preload library: where the library is,
// the environment it gets, and the child process with the stop signals
// passed on to it.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace owc::cli {

// The stop signal received (SIGINT, SIGTERM), and one still to pass on to
// the command.
extern volatile sig_atomic_t g_stop_signal;
extern volatile sig_atomic_t g_forward_signal;
void install_signals();

// The preload library: --library, else ONDRAVE_WEBCAM_LIBRARY, else ../lib
// next to the executable (in the build tree and after installation alike).
// Returns its absolute path, or "" with the places looked at in `looked_at`.
std::string find_preload_library(const std::string &given, std::string &looked_at);
inline constexpr const char *kPreloadName = "libondrave-webcam.so";

struct child_process {
    pid_t pid = -1;
    int status = 0;
    bool done = false;

    bool poll_exit() {
        if (!done && waitpid(pid, &status, WNOHANG) == pid)
            done = true;
        return done;
    }
    // Blocks until the command exits, passing on stop signals sent to us.
    void wait() {
        while (!done) {
            if (g_forward_signal) {
                kill(pid, g_forward_signal);
                g_forward_signal = 0;
            }
            if (waitpid(pid, &status, 0) == pid)
                done = true;
        }
    }
    int exit_code() const {
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return 128 + WTERMSIG(status);
        return 1;
    }
};

// LD_PRELOAD with the library first; the device variables when given (-1
// and "" leave the caller's own).
std::vector<std::string> child_environment(const std::string &library, int32_t device, const std::string &socket_dir);
// Returns 0 and the pid, or the exit status to give up with.
int spawn_command(const std::vector<std::string> &command, const std::vector<std::string> &env, pid_t &pid);

}  // namespace owc::cli
