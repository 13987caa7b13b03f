// SPDX-License-Identifier: LGPL-2.1-or-later
// The frame source's error messages: printf-formatted, bounded by the
// public error buffer's size.
#pragma once

#include <string>

std::string owc_error_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
