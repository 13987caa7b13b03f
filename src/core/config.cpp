// SPDX-License-Identifier: LGPL-2.1-or-later
#include <stdlib.h>
#include <string.h>

#include "core/core.h"

namespace owc {

char g_device_path[OWC_PATH_MAX] = OWC_DEFAULT_DEVICE_PATH;
char g_socket_path[OWC_PATH_MAX] = OWC_DEFAULT_SOCKET_PATH;
int32_t g_device_minor = 0;
int32_t g_zero_copy_off = 0;

bool is_our_device_path(const char *path) {
    return path != nullptr && owc_ensure_started() && strcmp(path, g_device_path) == 0;
}

const char *device_basename() {
    owc_ensure_started();
    const char *slash = strrchr(g_device_path, '/');
    return slash ? slash + 1 : g_device_path;
}

void owc_read_configuration() {
    owc_logging_init();
    owc_apply_device_number(getenv(OWC_ENV_DEVICE), g_device_path, g_socket_path, &g_device_minor);
    owc_apply_socket_dir(getenv(OWC_ENV_SOCKET_DIR), g_socket_path);
    const char *zero_copy = getenv(OWC_ENV_ZERO_COPY);
    g_zero_copy_off = zero_copy != nullptr && strcmp(zero_copy, "0") == 0;
}

void owc_resolve_real_functions() {
    // Critical pointers first (write leads, so that the log can speak), then
    // the rest of the start-up set; the lazy ones wait for their first use.
    for (const real_function_entry &e : real_function_table)
        if (e.startup == startup_class::critical && load_real_func(e.slot, e.name) != 0)
            OWC_LOG(kError, owc_init_interposer, "CRITICAL: no real '%s'.", e.name);
    for (const real_function_entry &e : real_function_table)
        if (e.startup == startup_class::eager)
            load_real_func(e.slot, e.name);
}

}  // namespace owc
