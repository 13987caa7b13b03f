// SPDX-License-Identifier: LGPL-2.1-or-later
// Preloaded in front of the library: the library's dlsym finds no
// definition of the one function named by OWC_TEST_HIDE_REAL, as on a libc
// that lacks it; every other name resolves in libc, which is what the
// library's RTLD_NEXT finds in a test program.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

typedef void *(*dlsym_fn)(void *, const char *);

static dlsym_fn next_dlsym(void) {
    static dlsym_fn next;
    if (next == NULL)
        next = (dlsym_fn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
    if (next == NULL)
        next = (dlsym_fn)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
    return next;
}

// Only the library's own lookups are changed; a sanitizer runtime's go on
// as before (its next definitions lie behind this one too).
static int called_by_library(const void *caller) {
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname != NULL && strstr(info.dli_fname, "libondrave-webcam") != NULL;
}

void *dlsym(void *handle, const char *name) {
    dlsym_fn real = next_dlsym();
    if (handle != RTLD_NEXT || !called_by_library(__builtin_return_address(0)))
        return real(handle, name);
    void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    const char *hidden = getenv("OWC_TEST_HIDE_REAL");
    // A lookup that fails leaves dlerror() a text of its own, as a missing
    // function would.
    return real(libc, hidden != NULL && strcmp(name, hidden) == 0 ? "owc_test_hidden_function" : name);
}
