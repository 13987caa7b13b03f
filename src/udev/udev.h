// SPDX-License-Identifier: LGPL-2.1-or-later
// Discovery through libudev: the device as a made-up libudev record, the
// enumerations that list it, and the next libudev function of every export.
#pragma once

#include <errno.h>
#include <libudev.h>
#include <stdint.h>
#include <time.h>

#include <type_traits>

#include "lists/udev_function_list.h"

namespace owc {

// real_<name>: libudev's own function, found on first use.
#define OWC_UDEV_DECLARE_REAL(name, ret, params, args, route) \
    using name##_ret = ret;                                   \
    using name##_fn = ret(*) params;                          \
    extern name##_fn real_##name;
OWC_UDEV_FUNCTIONS(OWC_UDEV_DECLARE_REAL)
#undef OWC_UDEV_DECLARE_REAL

// The libc functions only this part uses, bound on first use rather than at
// load, so that a process that never calls libudev does not pay for their
// binding. Null when libc has none.
struct udev_libc {
    void *(*dlopen)(const char *, int);
    int (*fnmatch)(const char *, const char *, int);
    int (*clock_gettime)(clockid_t, struct timespec *);
};
const udev_libc &udev_libc_functions();

// libudev's definition of name: the next one in the lookup order, else the
// one in an already loaded libudev.so.1 (plugins load it with local scope,
// out of reach of RTLD_NEXT). Never loads libudev itself. Null when neither.
void *find_udev_function(const char *name);

// The pointer, resolved on first use; null when libudev has no such function.
template <typename Fn>
inline Fn udev_resolved(Fn &slot, const char *name) {
    Fn fn = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (__builtin_expect(fn == nullptr, 0)) {
        fn = reinterpret_cast<Fn>(find_udev_function(name));
        if (fn != nullptr)
            __atomic_store_n(&slot, fn, __ATOMIC_RELEASE);
    }
    return fn;
}
#define OWC_UDEV_REAL(name) owc::udev_resolved(owc::real_##name, #name)

// What a libudev function returns when libudev cannot be reached.
template <typename T>
inline T udev_failure_value() {
    errno = ENOSYS;
    if constexpr (std::is_pointer_v<T>)
        return nullptr;
    else if constexpr (std::is_same_v<T, int>)
        return -ENOSYS;
    else
        return T(0);
}

// ---- our objects ----------------------------------------------------------

// One made-up device record per context that looks the device up, however
// many lookups hold it: each lookup and udev_device_ref() adds a reference.
// A slot with no references is free.
struct udev_record {
    int32_t refs;
    struct udev *context;
};
static_assert(sizeof(udev_record) == 16);

// One made-up list entry: the device's properties and sysattrs, and the
// device's entry at the head of an enumeration, whose next is libudev's list.
struct udev_entry {
    const char *name;
    const char *value;
    struct udev_list_entry *next;
};
static_assert(sizeof(udev_entry) == 24);

// Contexts holding the device at once: far beyond what a program makes.
inline constexpr int kUdevRecords = 1024;
inline constexpr int kUdevEnumerations = 64;
inline constexpr int kUdevProperties = 9;
inline constexpr int kUdevSysattrs = 5;
inline constexpr int kUdevEntries = kUdevProperties + kUdevSysattrs + kUdevEnumerations;

extern udev_record udev_records[kUdevRecords];
extern udev_entry udev_entries[kUdevEntries];

// The tests of the pass-through: one subtraction and one comparison each.
inline bool udev_record_is_ours(const void *p) {
    return (uintptr_t)p - (uintptr_t)udev_records < sizeof udev_records;
}
inline bool udev_entry_is_ours(const void *p) {
    return (uintptr_t)p - (uintptr_t)udev_entries < sizeof udev_entries;
}

// The device as libudev would describe it, built once on first use.
struct udev_view {
    char syspath[96];
    char class_path[96];
    char char_path[48];
    char sysname[32];
    char device_id[24];
    char subsystem_id[48];
    char minor[16];
    char usec_initialized[24];
    char sysattr_values[kUdevSysattrs][96];
    unsigned long long usec_at_init;
    dev_t devnum;
};
const udev_view &udev_device_view();
// The device's property list, in order.
const udev_entry *udev_properties();
// Arrays, not pointers: no relocations for the loader in processes that
// never call libudev.
inline constexpr char kSysattrNames[kUdevSysattrs][10] = {"dev", "index", "name", "subsystem", "uevent"};
inline constexpr const char *kUdevSubsystem = "video4linux";

// The three syspaths that name the device: its own, the class link and the
// device-number link.
bool udev_syspath_is_ours(const char *syspath);
udev_entry *udev_enumeration_entry(int index);
// The context's record with one more reference (a new one when it has
// none), or null (errno ENOMEM) when every slot serves another context.
struct udev_device *udev_record_new(struct udev *context);

// The library's side of every export: for device and entry routes only
// reached with our objects, for own routes with every call.
namespace udev_ours {
#define OWC_UDEV_DECLARE_HANDLER(name, ret, params, args, route) ret name params;
OWC_UDEV_FUNCTIONS(OWC_UDEV_DECLARE_HANDLER)
#undef OWC_UDEV_DECLARE_HANDLER
}  // namespace udev_ours

}  // namespace owc
