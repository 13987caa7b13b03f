#include <pthread.h>
#include <sched.h>
#include <string.h>

#include "core/core.h"
#include "fsview/fsview.h"

namespace owc {

char g_device_path[OWC_PATH_MAX] = OWC_DEFAULT_DEVICE_PATH;
char g_socket_path[OWC_PATH_MAX] = OWC_DEFAULT_SOCKET_PATH;
int32_t g_device_minor = 0;
int32_t g_zero_copy_off = 0;

int is_our_device_path(const char *path) {
    return path != nullptr && strcmp(path, g_device_path) == 0;
}

const char *device_basename() {
    const char *slash = strrchr(g_device_path, '/');
    return slash ? slash + 1 : g_device_path;
}

namespace {

// Who starts: the constructor, or the first call that needs the library
// before it (the constructors of a program's own libraries run first).
int start_claimed = 0;
// Set, with release, once the configuration globals and the sysfs view are
// final; nothing writes them afterwards.
int configured = 0;
pthread_t starting_thread;

void configure() {
    owc_logging_init();
    owc_apply_device_number(getenv(OWC_ENV_DEVICE), g_device_path, g_socket_path, &g_device_minor);
    owc_apply_socket_dir(getenv(OWC_ENV_SOCKET_DIR), g_socket_path);
    const char *zero_copy = getenv(OWC_ENV_ZERO_COPY);
    g_zero_copy_off = zero_copy != nullptr && strcmp(zero_copy, "0") == 0;
    sysfs_view_init(device_basename());
    __atomic_store_n(&configured, 1, __ATOMIC_RELEASE);
}

// A caller that lost the claim waits for the configuration, which is only
// environment reads and string formatting, so the wait is short. The thread
// that holds the claim (a signal handler interrupting it) goes on with what
// is there rather than wait for itself.
void wait_for_configuration() {
    while (__atomic_load_n(&configured, __ATOMIC_ACQUIRE) == 0) {
        pthread_t starter;
        __atomic_load(&starting_thread, &starter, __ATOMIC_ACQUIRE);
        if (pthread_equal(starter, pthread_self()))
            return;
        sched_yield();
    }
}

}  // namespace

__attribute__((constructor)) void owc_init_interposer() {
    if (__atomic_exchange_n(&start_claimed, 1, __ATOMIC_ACQ_REL) != 0) {
        wait_for_configuration();
        return;
    }
    const pthread_t self = pthread_self();
    __atomic_store(&starting_thread, &self, __ATOMIC_RELEASE);
    configure();

    // Critical pointers first (write leads, so that the log can speak), then
    // the rest of the start-up set; the lazy ones wait for their first use.
    for (const real_function_entry &e : real_function_table)
        if (e.startup == startup_class::critical && load_real_func(e.slot, e.name) != 0)
            OWC_LOG(kError, "CRITICAL: no real '%s'.", e.name);
    for (const real_function_entry &e : real_function_table)
        if (e.startup == startup_class::eager)
            load_real_func(e.slot, e.name);

    OWC_LOG(kInfo, "Ondrave V4L2 Interposer initialized for %s -> %s. Logging %s.", g_device_path,
            g_socket_path, g_owc_log_enabled ? "ENABLED" : "DISABLED");
}

void owc_ensure_started() {
    if (__builtin_expect(__atomic_load_n(&configured, __ATOMIC_ACQUIRE) == 0, 0))
        owc_init_interposer();
}

}  // namespace owc
