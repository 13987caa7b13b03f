#include "ondrave/real_functions.h"

#include <dlfcn.h>

#include "core/core.h"

namespace owc {

#define OWC_DEFINE_REAL(name, ret, params, startup, err, exported) name##_fn real_##name = nullptr;
OWC_REAL_FUNCTIONS(OWC_DEFINE_REAL)
#undef OWC_DEFINE_REAL

#define OWC_EXPORTED_yes true
#define OWC_EXPORTED_no false
#define OWC_TABLE_ROW(name, ret, params, startup, err, exported) \
    {#name, reinterpret_cast<void **>(&real_##name), startup_class::startup, err, OWC_EXPORTED_##exported},
const real_function_entry real_function_table[kRealFunctionCount] = {OWC_REAL_FUNCTIONS(OWC_TABLE_ROW)};
#undef OWC_TABLE_ROW

int load_real_func(void **slot, const char *name) {
    if (__atomic_load_n(slot, __ATOMIC_RELAXED) != nullptr)
        return 0;
    void *fn = dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, fn, __ATOMIC_RELAXED);
    if (fn != nullptr)
        return 0;
    const char *why = dlerror();
    OWC_LOG(kError, "Failed to load real '%s': %s.", name, why ? why : "unknown error");
    return -1;
}

}  // namespace owc
