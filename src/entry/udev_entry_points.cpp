// SPDX-License-Identifier: LGPL-2.1-or-later
// The exported libudev functions. A call is the library's when its object is
// one of our records or list entries (device and entry routes: a range test
// and a jump otherwise), or always for the lookups and enumeration calls,
// which forward to libudev themselves.
#include <dlfcn.h>

#include "udev/udev.h"

namespace owc {

#define OWC_UDEV_DEFINE_REAL(name, ret, params, args, route) name##_fn real_##name = nullptr;
OWC_UDEV_FUNCTIONS(OWC_UDEV_DEFINE_REAL)
#undef OWC_UDEV_DEFINE_REAL

const udev_libc &udev_libc_functions() {
    static udev_libc functions;
    static int bound = 0;
    if (__atomic_load_n(&bound, __ATOMIC_ACQUIRE) == 0) {
        // Racing binders store the same addresses.
        __atomic_store_n(&functions.dlopen, reinterpret_cast<decltype(functions.dlopen)>(dlsym(RTLD_NEXT, "dlopen")),
                         __ATOMIC_RELAXED);
        __atomic_store_n(&functions.fnmatch, reinterpret_cast<decltype(functions.fnmatch)>(dlsym(RTLD_NEXT, "fnmatch")),
                         __ATOMIC_RELAXED);
        __atomic_store_n(&functions.clock_gettime,
                         reinterpret_cast<decltype(functions.clock_gettime)>(dlsym(RTLD_NEXT, "clock_gettime")),
                         __ATOMIC_RELAXED);
        __atomic_store_n(&bound, 1, __ATOMIC_RELEASE);
    }
    return functions;
}

void *find_udev_function(const char *name) {
    void *fn = dlsym(RTLD_NEXT, name);
    if (fn != nullptr)
        return fn;
    // The handle is kept: libudev then stays loaded as long as our pointers.
    static void *loaded_libudev = nullptr;
    void *lib = __atomic_load_n(&loaded_libudev, __ATOMIC_ACQUIRE);
    if (lib == nullptr) {
        const udev_libc &libc = udev_libc_functions();
        lib = libc.dlopen != nullptr ? libc.dlopen("libudev.so.1", RTLD_LAZY | RTLD_NOLOAD) : nullptr;
        if (lib == nullptr)
            return nullptr;
        __atomic_store_n(&loaded_libudev, lib, __ATOMIC_RELEASE);
    }
    return dlsym(lib, name);
}

}  // namespace owc

using namespace owc;

namespace {

// The first call of a function whose pointer is not resolved yet, kept out of
// line so that the pass-through needs no stack frame.
#define OWC_UDEV_FIRST_CALL(name, ret, params, args, route)                   \
    [[maybe_unused]] __attribute__((noinline)) ret first_call_##name params { \
        const name##_fn fn = OWC_UDEV_REAL(name);                             \
        if (fn == nullptr)                                                    \
            return udev_failure_value<ret>();                                 \
        return fn args;                                                       \
    }
OWC_UDEV_FUNCTIONS(OWC_UDEV_FIRST_CALL)
#undef OWC_UDEV_FIRST_CALL

}  // namespace

#define OWC_UDEV_TEST_device(obj) udev_record_is_ours(obj)
#define OWC_UDEV_TEST_entry(obj) udev_entry_is_ours(obj)

#define OWC_UDEV_ENTRY_device(name, ret, params, args) OWC_UDEV_ROUTED(name, ret, params, args, device)
#define OWC_UDEV_ENTRY_entry(name, ret, params, args) OWC_UDEV_ROUTED(name, ret, params, args, entry)
#define OWC_UDEV_ROUTED(name, ret, params, args, route)                       \
    ret name params {                                                         \
        if (__builtin_expect(OWC_UDEV_TEST_##route(obj), 0))                  \
            return udev_ours::name args;                                      \
        const name##_fn fn = __atomic_load_n(&real_##name, __ATOMIC_ACQUIRE); \
        if (__builtin_expect(fn != nullptr, 1))                               \
            return fn args;                                                   \
        return first_call_##name args;                                        \
    }
#define OWC_UDEV_ENTRY_own(name, ret, params, args) \
    ret name params {                               \
        return udev_ours::name args;                \
    }
#define OWC_UDEV_ENTRY(name, ret, params, args, route) OWC_UDEV_ENTRY_##route(name, ret, params, args)

#pragma GCC visibility push(default)
extern "C" {
OWC_UDEV_FUNCTIONS(OWC_UDEV_ENTRY)
}
#pragma GCC visibility pop
