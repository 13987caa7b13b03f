// SPDX-License-Identifier: LGPL-2.1-or-later
// Start-up and support: configuration globals, device-path tests and the
// diagnostic log.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "core/logged_names.h"
#include "core/real_functions.h"
#include "ondrave/protocol/paths.h"

namespace owc {

// Written only by the constructor; read by every thread without a lock.
extern char g_device_path[OWC_PATH_MAX];
extern char g_socket_path[OWC_PATH_MAX];
extern int32_t g_device_minor;
extern int32_t g_owc_log_enabled;
extern int32_t g_zero_copy_off;  // ONDRAVE_WEBCAM_ZEROCOPY=0

inline constexpr int kDeviceMajor = 81;
inline constexpr const char *kCameraName = "Ondrave Virtual Camera";

// What a routing step answers for a path or call that is not the library's.
inline constexpr int NOT_OURS = -2;

// Set, with release, once the configuration globals and the sysfs view are
// final. Every reader of the configuration calls owc_ensure_started first:
// the first call that needs the library may come before the constructor,
// from another library's, or from another thread while start-up runs. It
// answers false while the configuration cannot be read yet (functions in an
// executable's preinit array run before libc has the environment, and a
// signal handler may interrupt the start-up): the reader then treats the
// call as not the library's.
extern int32_t g_configured;
bool owc_start_up_now();
inline bool owc_ensure_started() {
    if (__builtin_expect(__atomic_load_n(&g_configured, __ATOMIC_ACQUIRE) != 0, 1))
        return true;
    return owc_start_up_now();
}

// True when path is byte for byte the emulated device path.
bool is_our_device_path(const char *path);
// The last component of g_device_path ("video0").
const char *device_basename();

// The cheap first test of the path entry points: the device path is always
// "/dev/video<N>" and every virtual sysfs path starts with "/sys/", so a path
// that begins with neither is certainly not ours. Reads stop at the first
// mismatch, never past the string's end. libc declares most path parameters
// nonnull; the empty asm keeps the compiler from dropping the null test on
// that promise, so that a null path is still forwarded, not dereferenced.
inline bool absolute_path_maybe_ours(const char *p) {
    return p[0] == '/' && ((p[1] == 'd' && p[2] == 'e' && p[3] == 'v' && p[4] == '/') ||
                           (p[1] == 's' && p[2] == 'y' && p[3] == 's' && p[4] == '/'));
}

inline bool path_maybe_ours(const char *p) {
    __asm__("" : "+r"(p));
    return p != nullptr && absolute_path_maybe_ours(p);
}

// Same test for the directories whose listings show the device: "/dev" and
// "/sys/class/video4linux", with or without a trailing slash.
inline bool dir_path_maybe_ours(const char *p) {
    __asm__("" : "+r"(p));
    return p != nullptr && p[0] == '/' &&
           ((p[1] == 'd' && p[2] == 'e' && p[3] == 'v' && (p[4] == '\0' || p[4] == '/')) ||
            (p[1] == 's' && p[2] == 'y' && p[3] == 's' && p[4] == '/'));
}

// This process's id, without a system call once known: a forked child, made
// by any means, finds it unknown again and asks the kernel once.
pid_t current_pid();

// Start-up steps, run by the constructor: the environment and the log
// switch, then the real-function table.
void owc_read_configuration();
void owc_resolve_real_functions();

void owc_logging_init();
void interposer_log(const char *level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

inline constexpr const char *kInfo = "[INFO]";
inline constexpr const char *kWarn = "[WARN]";
inline constexpr const char *kError = "[ERROR]";

}  // namespace owc

// OWC_LOG(level, name, format, ...): name is one of owc::logged_as, the
// function name the line is known by (not __func__, which follows the code).
// The test of the switch stays inline, so that a silent log costs one load.
#define OWC_LOG(level, name, ...)                                                    \
    do {                                                                             \
        if (__builtin_expect(owc::g_owc_log_enabled != 0, 0))                        \
            owc::interposer_log(level, owc::logged_as::name, __LINE__, __VA_ARGS__); \
    } while (0)
