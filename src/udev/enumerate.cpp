// SPDX-License-Identifier: LGPL-2.1-or-later
// Enumerations: libudev's own objects, with a record of ours beside each one
// that follows its filters, so that the device heads the list of every
// enumeration that accepts it. An enumeration that does not accept it gets
// libudev's list untouched.
#include <stddef.h>
#include <string.h>

#include "core/core.h"
#include "udev/udev.h"

namespace owc {
namespace {

// What the filters added so far say about the device. Matches of one kind
// are alternatives (any one accepts); the kinds must all accept; sysattr
// matches of different names must all hold.
struct enumeration {
    struct udev_enumerate *owner;  // null: free slot; the first field
    int32_t refs;
    bool subsystem_filtered, subsystem_hit;
    bool sysname_filtered, sysname_hit;
    bool property_filtered, property_hit;
    bool sysattr_filtered[kUdevSysattrs], sysattr_hit[kUdevSysattrs];
    bool excluded;   // a nomatch, a tag, a parent of libudev's
    bool only_ours;  // our record is the parent: nothing of libudev's is below it
    bool scanned;    // devices scanned
    bool named;      // our syspath added
};

static_assert(offsetof(enumeration, owner) == 0 && offsetof(enumeration, refs) == 8);
enumeration enumerations[kUdevEnumerations];
int32_t live_enumerations = 0;

enumeration *find(struct udev_enumerate *e) {
    if (e == nullptr || __atomic_load_n(&live_enumerations, __ATOMIC_ACQUIRE) == 0)
        return nullptr;
    for (enumeration &r : enumerations)
        if (__atomic_load_n(&r.owner, __ATOMIC_ACQUIRE) == e)
            return &r;
    return nullptr;
}

void track(struct udev_enumerate *e) {
    enumeration *r = find(e);  // a stale record whose object libudev freed behind our back
    for (int i = 0; r == nullptr && i < kUdevEnumerations; ++i) {
        struct udev_enumerate *free_slot = nullptr;
        if (__atomic_compare_exchange_n(&enumerations[i].owner, &free_slot, e, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
            r = &enumerations[i];
            __atomic_add_fetch(&live_enumerations, 1, __ATOMIC_ACQ_REL);
        }
    }
    if (r == nullptr)
        return;  // all in use: this one lists libudev's devices only
    // Everything but the owner, which other threads read to find their own.
    constexpr size_t kState = offsetof(enumeration, refs);
    memset(reinterpret_cast<char *>(r) + kState, 0, sizeof(enumeration) - kState);
    r->refs = 1;
}

void untrack(enumeration *r) {
    __atomic_store_n(&r->owner, nullptr, __ATOMIC_RELEASE);
    __atomic_sub_fetch(&live_enumerations, 1, __ATOMIC_ACQ_REL);
}

bool matches(const char *pattern, const char *text) {
    const udev_libc &libc = udev_libc_functions();
    return pattern != nullptr && libc.fnmatch != nullptr && libc.fnmatch(pattern, text, 0) == 0;
}

int sysattr_index(const char *name) {
    for (int i = 0; i < kUdevSysattrs; ++i)
        if (name != nullptr && strcmp(name, kSysattrNames[i]) == 0)
            return i;
    return -1;
}

// A sysattr filter: the attribute exists (no value) or its value matches.
bool sysattr_holds(int index, const char *value) {
    return index >= 0 && (value == nullptr || matches(value, udev_device_view().sysattr_values[index]));
}

bool property_holds(const char *property, const char *value) {
    if (property == nullptr || value == nullptr)
        return false;  // libudev never matches a property without a value
    for (const udev_entry *p = udev_properties(); p != nullptr; p = reinterpret_cast<const udev_entry *>(p->next))
        if (matches(property, p->name) && matches(value, p->value))
            return true;
    return false;
}

bool accepts(const enumeration &r) {
    if (r.named)
        return true;
    if (!r.scanned || r.excluded)
        return false;
    if ((r.subsystem_filtered && !r.subsystem_hit) || (r.sysname_filtered && !r.sysname_hit) ||
        (r.property_filtered && !r.property_hit))
        return false;
    for (int i = 0; i < kUdevSysattrs; ++i)
        if (r.sysattr_filtered[i] && !r.sysattr_hit[i])
            return false;
    return true;
}

// A kernel device of the same name already in libudev's list wins.
bool lists_same_name(struct udev_list_entry *head) {
    const udev_list_entry_get_next_fn next = OWC_UDEV_REAL(udev_list_entry_get_next);
    const udev_list_entry_get_name_fn name_of = OWC_UDEV_REAL(udev_list_entry_get_name);
    if (next == nullptr || name_of == nullptr)
        return false;
    const udev_view &v = udev_device_view();
    const size_t tail_len = strlen(kUdevSubsystem) + strlen(v.sysname) + 2;
    char tail[80];
    snprintf(tail, sizeof tail, "/%s/%s", kUdevSubsystem, v.sysname);
    for (struct udev_list_entry *e = head; e != nullptr; e = next(e)) {
        const char *path = name_of(e);
        const size_t len = path != nullptr ? strlen(path) : 0;
        if (len >= tail_len && strcmp(path + len - tail_len, tail) == 0)
            return true;
    }
    return false;
}

}  // namespace

// Forwards one enumeration call and returns its result; with `r` declared as
// the enumeration's record (may be null) for the bookkeeping that follows.
#define OWC_UDEV_FORWARD_ENUMERATE(name, ...)           \
    const name##_fn real = OWC_UDEV_REAL(name);         \
    if (real == nullptr)                                \
        return udev_failure_value<name##_ret>();        \
    const int result = real(__VA_ARGS__);               \
    enumeration *r = result >= 0 ? find(obj) : nullptr; \
    if (r == nullptr)                                   \
        return result;

namespace udev_ours {

struct udev_enumerate *udev_enumerate_new(struct udev *obj) {
    const udev_enumerate_new_fn real = OWC_UDEV_REAL(udev_enumerate_new);
    if (real == nullptr)
        return udev_failure_value<struct udev_enumerate *>();
    struct udev_enumerate *e = real(obj);
    if (e != nullptr)
        track(e);
    return e;
}

struct udev_enumerate *udev_enumerate_ref(struct udev_enumerate *obj) {
    const udev_enumerate_ref_fn real = OWC_UDEV_REAL(udev_enumerate_ref);
    if (real == nullptr)
        return udev_failure_value<struct udev_enumerate *>();
    if (enumeration *r = find(obj))
        ++r->refs;
    return real(obj);
}

struct udev_enumerate *udev_enumerate_unref(struct udev_enumerate *obj) {
    const udev_enumerate_unref_fn real = OWC_UDEV_REAL(udev_enumerate_unref);
    if (real == nullptr)
        return udev_failure_value<struct udev_enumerate *>();
    if (enumeration *r = find(obj); r != nullptr && --r->refs <= 0)
        untrack(r);
    return real(obj);
}

int udev_enumerate_add_match_subsystem(struct udev_enumerate *obj, const char *subsystem) {
    OWC_UDEV_FORWARD_ENUMERATE(udev_enumerate_add_match_subsystem, obj, subsystem)
    if (subsystem != nullptr) {
        r->subsystem_filtered = true;
        r->subsystem_hit |= matches(subsystem, kUdevSubsystem);
    }
    return result;
}

int udev_enumerate_add_nomatch_subsystem(struct udev_enumerate *obj, const char *subsystem) {
    OWC_UDEV_FORWARD_ENUMERATE(udev_enumerate_add_nomatch_subsystem, obj, subsystem)
    r->excluded |= matches(subsystem, kUdevSubsystem);
    return result;
}

int udev_enumerate_add_match_sysattr(struct udev_enumerate *obj, const char *sysattr, const char *value) {
    OWC_UDEV_FORWARD_ENUMERATE(udev_enumerate_add_match_sysattr, obj, sysattr, value)
    const int i = sysattr_index(sysattr);
    if (i < 0) {
        r->excluded |= sysattr != nullptr;  // an attribute the device does not have
    } else {
        r->sysattr_filtered[i] = true;
        r->sysattr_hit[i] |= sysattr_holds(i, value);
    }
    return result;
}

int udev_enumerate_add_nomatch_sysattr(struct udev_enumerate *obj, const char *sysattr, const char *value) {
    OWC_UDEV_FORWARD_ENUMERATE(udev_enumerate_add_nomatch_sysattr, obj, sysattr, value)
    r->excluded |= sysattr_holds(sysattr_index(sysattr), value);
    return result;
}

int udev_enumerate_add_match_property(struct udev_enumerate *obj, const char *property, const char *value) {
    OWC_UDEV_FORWARD_ENUMERATE(udev_enumerate_add_match_property, obj, property, value)
    if (property != nullptr) {
        r->property_filtered = true;
        r->property_hit |= property_holds(property, value);
    }
    return result;
}

int udev_enumerate_add_match_sysname(struct udev_enumerate *obj, const char *sysname) {
    OWC_UDEV_FORWARD_ENUMERATE(udev_enumerate_add_match_sysname, obj, sysname)
    if (sysname != nullptr) {
        r->sysname_filtered = true;
        r->sysname_hit |= matches(sysname, udev_device_view().sysname);
    }
    return result;
}

int udev_enumerate_add_match_tag(struct udev_enumerate *obj, const char *tag) {
    OWC_UDEV_FORWARD_ENUMERATE(udev_enumerate_add_match_tag, obj, tag)
    r->excluded |= tag != nullptr;  // the device has no tags
    return result;
}

// With our record as the parent only the device itself is below it; libudev
// never sees our record.
int udev_enumerate_add_match_parent(struct udev_enumerate *obj, struct udev_device *parent) {
    if (udev_record_is_ours(parent)) {
        if (enumeration *r = find(obj))
            r->only_ours = true;
        return 0;
    }
    OWC_UDEV_FORWARD_ENUMERATE(udev_enumerate_add_match_parent, obj, parent)
    r->excluded |= parent != nullptr;
    return result;
}

int udev_enumerate_add_syspath(struct udev_enumerate *obj, const char *syspath) {
    if (udev_syspath_is_ours(syspath)) {
        if (enumeration *r = find(obj))
            r->named = true;
        return 0;
    }
    const udev_enumerate_add_syspath_fn real = OWC_UDEV_REAL(udev_enumerate_add_syspath);
    return real != nullptr ? real(obj, syspath) : udev_failure_value<int>();
}

int udev_enumerate_scan_devices(struct udev_enumerate *obj) {
    OWC_UDEV_FORWARD_ENUMERATE(udev_enumerate_scan_devices, obj)
    r->scanned = true;
    return result;
}

struct udev_list_entry *udev_enumerate_get_list_entry(struct udev_enumerate *obj) {
    const udev_enumerate_get_list_entry_fn real = OWC_UDEV_REAL(udev_enumerate_get_list_entry);
    if (real == nullptr)
        return udev_failure_value<struct udev_list_entry *>();
    struct udev_list_entry *head = real(obj);
    enumeration *r = find(obj);
    if (r == nullptr || !accepts(*r))
        return r != nullptr && r->only_ours ? nullptr : head;
    if (!r->only_ours && lists_same_name(head))
        return head;
    udev_entry *entry = udev_enumeration_entry((int)(r - enumerations));
    entry->name = udev_device_view().syspath;
    entry->value = nullptr;
    entry->next = r->only_ours ? nullptr : head;
    return reinterpret_cast<struct udev_list_entry *>(entry);
}

}  // namespace udev_ours
}  // namespace owc
