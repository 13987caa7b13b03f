// SPDX-License-Identifier: LGPL-2.1-or-later
#include "child_process.h"

#include <errno.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ondrave/protocol/paths.h"
#include "options.h"
#include "program.h"

// Prepares and starts a command with the preload library in its environment. The library is
// located first, its path goes into a copy of the current environment, and that copy is handed to
// the spawn call, so this process's own environment stays unchanged. The signal handlers
// communicate with the rest of the program only through two flags.
extern char **environ;

namespace owc::cli {

// Both flags hold a signal number, with 0 meaning that none has arrived.
volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_forward_signal = 0;

static void on_stop(int sig, siginfo_t *info, void *) {
    g_stop_signal = sig;
    // A terminal's ^C already reached the whole foreground group, the
    // command included; a signal sent to us alone is passed on.
    if (info == nullptr || info->si_code != SI_KERNEL)
        g_forward_signal = sig;
}

void install_signals() {
    struct sigaction sa {};
    sa.sa_sigaction = on_stop;
    sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: sleeps and waits wake up
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a closed pipe or socket now fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

// An explicit path wins over the environment variable, and either one rules out the search beside
// the executable: if it is unusable, the result is empty. looked_at receives the places tried.
std::string find_preload_library(const std::string &given, std::string &looked_at) {
    std::vector<std::string> candidates;
    const char *from_env = getenv(OWC_ENV_LIBRARY);
    if (!given.empty()) {
        candidates.push_back(given);
        looked_at = given + " (from --library)";
    } else if (from_env && *from_env) {
        candidates.push_back(from_env);
        looked_at = std::string(from_env) + " (from " OWC_ENV_LIBRARY ")";
    } else {
        char exe[PATH_MAX];
        // readlink does not terminate the string, so one byte is kept free for the terminator.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return {};
        exe[n] = '\0';
        // The executable's path is canonical: its prefix is the parent of its folder.
        std::string prefix(exe, strrchr(exe, '/') - exe);
        // For /usr/bin/tool the folder is /usr/bin and the prefix /usr; for /bin/tool the prefix
        // is empty and the candidates start at /lib.
        prefix.resize(prefix.rfind('/') == std::string::npos ? 0 : prefix.rfind('/'));
        for (const char *libdir : {"lib", OWC_INSTALL_LIBDIR}) {
            std::string candidate = prefix + "/" + libdir + "/" + kPreloadName;
            // Avoids trying and naming the same path twice when the install libdir is plain "lib".
            if (candidates.empty() || candidate != candidates.back()) {
                looked_at += (looked_at.empty() ? "" : " and ") + candidate;
                candidates.push_back(candidate);
            }
        }
    }
    for (const std::string &candidate : candidates) {
        char real[PATH_MAX];
        struct stat st;
        // Returning the resolved absolute path keeps it valid if the command changes its working
        // directory.
        if (realpath(candidate.c_str(), real) && stat(real, &st) == 0 && S_ISREG(st.st_mode) && access(real, R_OK) == 0)
            return real;
    }
    return {};
}

std::vector<std::string> child_environment(const std::string &library, int32_t device, const std::string &socket_dir) {
    std::string preload = library;
    const char *old = getenv("LD_PRELOAD");
    // Ours goes first, so its symbols are found before those of libraries already listed: "/a.so"
    // with an old value of "/b.so" gives "/a.so:/b.so".
    if (old && *old)
        preload += std::string(":") + old;
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        // Drops just the entries that are appended again below, so no key appears twice. A
        // negative device or an empty socket_dir leaves the inherited value in place.
        if (key != "LD_PRELOAD" && !(key == OWC_ENV_DEVICE && device >= 0) &&
            !(key == OWC_ENV_SOCKET_DIR && !socket_dir.empty()))
            env.push_back(entry);
    }
    env.push_back("LD_PRELOAD=" + preload);
    if (device >= 0)
        env.push_back(std::string(OWC_ENV_DEVICE) + "=" + std::to_string(device));
    if (!socket_dir.empty())
        env.push_back(std::string(OWC_ENV_SOCKET_DIR) + "=" + socket_dir);
    return env;
}

int spawn_command(const std::vector<std::string> &command, const std::vector<std::string> &env, pid_t &pid) {
    // These arrays borrow the strings' storage, so command and env must stay unchanged until the
    // spawn returns. command must not be empty, because argv[0] names the program.
    std::vector<char *> argv, envp;
    for (const std::string &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    // We ignore SIGPIPE; the command gets the default back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An ignored signal stays ignored across exec, unlike a handled one, and the set takes effect
    // only with the SETSIGDEF flag.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // Returns the error number directly instead of setting errno. As in a shell, 127 means not
    // found and 126 any other failure to start.
    int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        fprintf(stderr, "%s: cannot run '%s': %s\n", kProgram, argv[0], strerror(rc));
        return rc == ENOENT ? 127 : 126;
    }
    return 0;
}

}  // namespace owc::cli
