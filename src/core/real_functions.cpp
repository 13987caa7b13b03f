// SPDX-License-Identifier: LGPL-2.1-or-later
#include "core/real_functions.h"

#include <dlfcn.h>

#include "core/core.h"

namespace owc {

#define OWC_DEFINE_REAL(name, ret, params, startup, err, exported) name##_fn real_##name = nullptr;
OWC_REAL_FUNCTIONS(OWC_DEFINE_REAL)
#undef OWC_DEFINE_REAL

#define OWC_TABLE_ROW(name, ret, params, startup, err, exported) \
    {#name, reinterpret_cast<void **>(&real_##name), startup_class::startup},
const real_function_entry real_function_table[kRealFunctionCount] = {OWC_REAL_FUNCTIONS(OWC_TABLE_ROW)};
#undef OWC_TABLE_ROW

#if defined(__SANITIZE_THREAD__)
// Thread sanitizer builds only. The sanitizer learns of a close through its
// own interceptor, which sits before this library in the chain, so the
// library's own closes (received staging descriptors, refused sockets) would
// go unseen and the next descriptor with the same number, opened by another
// thread, would be reported as a race. Tell it about every close.
extern "C" void __sanitizer_syscall_pre_impl_close(long fd);
namespace {
close_fn next_close = nullptr;
int sanitizer_visible_close(int fd) {
    __sanitizer_syscall_pre_impl_close(fd);
    return __atomic_load_n(&next_close, __ATOMIC_ACQUIRE)(fd);
}
}  // namespace
#endif

int load_real_func(void **slot, const char *name) {
    if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != nullptr)
        return 0;
    void *fn = dlsym(RTLD_NEXT, name);
#if defined(__SANITIZE_THREAD__)
    if (fn != nullptr && slot == reinterpret_cast<void **>(&real_close)) {
        __atomic_store_n(&next_close, reinterpret_cast<close_fn>(fn), __ATOMIC_RELEASE);
        fn = reinterpret_cast<void *>(&sanitizer_visible_close);
    }
#endif
    __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
    if (fn != nullptr)
        return 0;
    const char *why = dlerror();
    OWC_LOG(kError, load_real_func, "Failed to load real '%s': %s.", name, why ? why : "unknown error");
    return -1;
}

}  // namespace owc
