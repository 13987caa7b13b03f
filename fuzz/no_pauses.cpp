// SPDX-License-Identifier: LGPL-2.1-or-later
// The staging reader and the connect retry pause with usleep; the fuzz
// targets do not wait for writers or listeners that never come.
#include <unistd.h>

extern "C" int usleep(useconds_t) {
    return 0;
}
