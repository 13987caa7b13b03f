// SPDX-License-Identifier: LGPL-2.1-or-later
// Paths as applications pass them to the stat family, readlink, realpath
// and the extended-attribute calls: any bytes, often starting like one of
// the library's own paths, through every answer the filesystem view gives.
// Whatever the path, nothing may crash or write past the buffers given.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/core.h"
#include "fsview/fsview.h"
#include "fuzz_input.h"

namespace {

// Prefixes that lead into the view, so that the fuzzer starts near it.
constexpr const char *kPrefixes[] = {"",
                                     "/sys/",
                                     "/dev/",
                                     "/sys/class/video4linux",
                                     "/sys/class/video4linux/video0",
                                     "/sys/devices/virtual/video4linux",
                                     "/sys/devices/virtual/video4linux/video0/",
                                     "/sys/dev/char/81:0"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    owc_fuzz::input in(data, size);
    const char *prefix = kPrefixes[in.u8() % (sizeof kPrefixes / sizeof kPrefixes[0])];
    const size_t out_size = 1 + in.u8() % 64 + (in.u8() & 1) * PATH_MAX;
    const size_t prefix_len = strlen(prefix);
    const size_t tail = in.rest_size() < 2 * PATH_MAX ? in.rest_size() : 2 * PATH_MAX;
    char *path = static_cast<char *>(malloc(prefix_len + tail + 1));
    memcpy(path, prefix, prefix_len);
    memcpy(path + prefix_len, in.rest(), tail);
    path[prefix_len + tail] = '\0';

    const int saved_errno = errno;
    for (int pass = 0; pass < 2; ++pass) {
        const bool nofollow = pass == 1;
        struct stat st;
        if (owc::synthetic_stat_for_path(path, &st, nofollow) && st.st_mode == 0)
            abort();
        owc::xattr_get_answer(path, nofollow);
        owc::xattr_list_answer(path, nofollow);
        owc::at_path_is_virtual(AT_FDCWD, path, nofollow ? AT_SYMLINK_NOFOLLOW : 0);
    }
    owc::access_answer(path, (int)(size & 7));
    // Exactly the buffers' sizes, so that ASan sees any byte past them.
    char *link = static_cast<char *>(malloc(out_size));
    const ssize_t n = owc::readlink_answer(path, link, out_size);
    if (n != owc::NOT_OURS && n > (ssize_t)out_size)
        abort();
    char *canonical = static_cast<char *>(malloc(out_size));
    if (owc::synthetic_canonical_path(path, canonical, out_size) && strlen(canonical) >= out_size)
        abort();
    free(canonical);
    free(link);
    free(path);
    errno = saved_errno;
    return 0;
}
