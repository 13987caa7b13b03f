#include <string.h>

#include "core/core.h"
#include "fsview/fsview.h"

namespace owc {

char g_device_path[OWC_PATH_MAX] = OWC_DEFAULT_DEVICE_PATH;
char g_socket_path[OWC_PATH_MAX] = OWC_DEFAULT_SOCKET_PATH;
int32_t g_device_minor = 0;

int is_our_device_path(const char *path) {
    return path != nullptr && strcmp(path, g_device_path) == 0;
}

const char *device_basename() {
    const char *slash = strrchr(g_device_path, '/');
    return slash ? slash + 1 : g_device_path;
}

__attribute__((constructor)) void owc_init_interposer() {
    owc_logging_init();
    owc_apply_device_number(getenv(OWC_ENV_DEVICE), g_device_path, g_socket_path, &g_device_minor);
    owc_apply_socket_dir(getenv(OWC_ENV_SOCKET_DIR), g_socket_path);
    sysfs_view_init(device_basename());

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

}  // namespace owc
