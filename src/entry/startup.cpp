// SPDX-License-Identifier: LGPL-2.1-or-later
// Start-up: wires the subsystems together once, from the constructor or
// from the first call that needs the library before it.
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include "core/core.h"
#include "fsview/fsview.h"
#include "routing.h"

namespace owc {

int32_t g_configured = 0;

namespace {

// Who starts: the constructor, or the first call that needs the library
// before it (the constructors of a program's own libraries run first).
int start_claimed = 0;
pthread_t starting_thread;

void configure() {
    owc_read_configuration();
    const char *slash = strrchr(g_device_path, '/');  // device_basename() would wait for this
    sysfs_view_init(slash != nullptr ? slash + 1 : g_device_path);
    relative_paths_init();
    __atomic_store_n(&g_configured, 1, __ATOMIC_RELEASE);
}

// A caller that lost the claim waits for the configuration, which is only
// environment reads and string formatting, so the wait is short. The thread
// that holds the claim (a signal handler interrupting it) goes on with what
// is there rather than wait for itself.
void wait_for_configuration() {
    while (__atomic_load_n(&g_configured, __ATOMIC_ACQUIRE) == 0) {
        pthread_t starter;
        __atomic_load(&starting_thread, &starter, __ATOMIC_ACQUIRE);
        if (pthread_equal(starter, pthread_self()))
            return;
        sched_yield();
    }
}

}  // namespace

__attribute__((constructor)) void owc_init_interposer() {
    // Before libc has the environment every variable would read as unset;
    // a later call, or the constructor, starts the library instead.
    if (environ == nullptr)
        return;
    if (__atomic_exchange_n(&start_claimed, 1, __ATOMIC_ACQ_REL) != 0) {
        wait_for_configuration();
        return;
    }
    pthread_t self = pthread_self();
    __atomic_store(&starting_thread, &self, __ATOMIC_RELEASE);
    configure();
    owc_resolve_real_functions();
    OWC_LOG(kInfo, owc_init_interposer, "Ondrave V4L2 Interposer initialized for %s -> %s. Logging %s.", g_device_path,
            g_socket_path, g_owc_log_enabled ? "ENABLED" : "DISABLED");
}

bool owc_start_up_now() {
    owc_init_interposer();
    return __atomic_load_n(&g_configured, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace owc
