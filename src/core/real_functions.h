// SPDX-License-Identifier: LGPL-2.1-or-later
// The real-function table: one pointer per entry of the function list, typed
// like the libc function, named real_<libc name>, null until resolved.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <type_traits>

#include "lists/real_function_list.h"

namespace owc {

#define OWC_DECLARE_REAL(name, ret, params, startup, err, exported) \
    using name##_ret = ret;                                         \
    using name##_fn = ret(*) params;                                \
    extern name##_fn real_##name;
OWC_REAL_FUNCTIONS(OWC_DECLARE_REAL)
#undef OWC_DECLARE_REAL

enum class startup_class { critical, eager, lazy };

// One row of the table as data, for the constructor's resolution loops.
struct real_function_entry {
    const char *name;
    void **slot;
    startup_class startup;
};

inline constexpr int kRealFunctionCount = 0
#define OWC_COUNT_REAL(name, ret, params, startup, err, exported) +1
    OWC_REAL_FUNCTIONS(OWC_COUNT_REAL)
#undef OWC_COUNT_REAL
    ;

extern const real_function_entry real_function_table[kRealFunctionCount];

// Fills *slot with dlsym(RTLD_NEXT, name) unless already set.
// 0 when the pointer is set afterwards, -1 when it is still null.
int load_real_func(void **slot, const char *name);

template <typename Fn>
inline int load_real(Fn &slot, const char *name) {
    return load_real_func(reinterpret_cast<void **>(&slot), name);
}

// Failure errno of an entry point, straight from the list.
#define OWC_FAILURE_ERRNO(name) owc::failure_errno_##name
#define OWC_DECLARE_ERRNO(name, ret, params, startup, err, exported) inline constexpr int failure_errno_##name = err;
OWC_REAL_FUNCTIONS(OWC_DECLARE_ERRNO)
#undef OWC_DECLARE_ERRNO

}  // namespace owc

namespace owc {
// The pointer as it stands now, resolving it first while it is null. Racing
// resolutions store the same address; loads and stores are whole words.
// Resolving needs no configuration: the decisions that read it start the
// library themselves (owc_ensure_started).
template <typename Fn>
inline Fn resolved(Fn &slot, const char *name) {
    Fn fn = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (__builtin_expect(fn == nullptr, 0)) {
        load_real(slot, name);
        fn = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    }
    return fn;
}

// The pointer as it stands now, never resolving it.
template <typename Fn>
inline Fn current(Fn &slot) {
    return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
}
}  // namespace owc

#define OWC_RESOLVE(name) owc::resolved(owc::real_##name, #name)

namespace owc {
// What an entry point returns when it cannot reach its real function.
template <typename T>
inline T failure_value() {
    if constexpr (std::is_same_v<T, void *>)
        return MAP_FAILED;
    else if constexpr (std::is_pointer_v<T>)
        return nullptr;
    else
        return T(-1);
}
}  // namespace owc

// Declares `real` as the resolved pointer of an entry point; while it cannot
// be resolved the entry point fails with its errno and result from the list.
#define OWC_REAL_OR_FAIL(name)                   \
    name##_fn real = OWC_RESOLVE(name);          \
    if (__builtin_expect(real == nullptr, 0)) {  \
        errno = OWC_FAILURE_ERRNO(name);         \
        return owc::failure_value<name##_ret>(); \
    }
