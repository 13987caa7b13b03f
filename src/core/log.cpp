// SPDX-License-Identifier: LGPL-2.1-or-later
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "core/core.h"

namespace owc {

int32_t g_owc_log_enabled = 0;

void owc_logging_init() {
    if (getenv(OWC_ENV_LOG) != nullptr)
        g_owc_log_enabled = 1;
}

// One line, one write of at most 2048 bytes, on the caller's stack: safe with
// handles_mutex held and inside the frame path.
void interposer_log(const char *level, const char *func, int line, const char *fmt, ...) {
    write_fn out = current(real_write);
    if (g_owc_log_enabled == 0 || out == nullptr)
        return;
    const int saved_errno = errno;
    constexpr int kLine = 2048;
    char buf[kLine];
    int p = snprintf(buf, kLine, "[%lu][OWC]%s[%s:%d] ", (unsigned long)time(nullptr), level, func, line);
    int used = 0;
    if (p > 0)
        used = p <= kLine - 2 ? p : kLine - 1;
    if (used <= kLine - 2) {
        va_list ap;
        va_start(ap, fmt);
        int m = vsnprintf(buf + used, (size_t)(kLine - used), fmt, ap);
        va_end(ap);
        if (m > 0)
            used += m < kLine - 1 - used ? m : kLine - 1 - used;
    }
    buf[used++] = '\n';
    (void)out(2, buf, (size_t)used);
    errno = saved_errno;
}

}  // namespace owc
