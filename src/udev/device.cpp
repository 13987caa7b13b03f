// SPDX-License-Identifier: LGPL-2.1-or-later
// The device's libudev record: what libudev would report for a video4linux
// device node of the kernel's, from the same configuration as the virtual
// sysfs files, in a fixed pool of reference-counted records.
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <time.h>

#include "core/core.h"
#include "core/lock.h"
#include "fsview/fsview.h"
#include "udev/udev.h"

namespace owc {

// Answers libudev's device and list-entry calls for one device out of static storage. The first
// request for the view formats its strings and fills the property and sysattr lists, whose entries
// point into those strings. Lookups by syspath, device number, name or id compare their argument
// with the view: a match hands out a record, anything else goes to the real libudev. A record
// carries just a context and a reference count, so the getters answer from the shared view
// whichever record they are given. Functions that return a list ask for the view first, since the
// lists are empty until it is built.
udev_record udev_records[kUdevRecords];
// One array in three runs: the properties, the sysattrs, then the enumeration entries.
// udev_list_entry_get_by_name tells the lists apart by address, so the order must stay.
udev_entry udev_entries[kUdevEntries];

namespace {

// Written by build_view alone. The property entries hold pointers into it, so it must stay at a
// fixed address and keep its strings unchanged once built.
udev_view view;
// glibc's pthread_once starts over in a child forked while another thread
// was building the view, where a flag of our own would leave the child
// waiting for a builder it does not have.
pthread_once_t view_once = PTHREAD_ONCE_INIT;

unsigned long long monotonic_usec() {
    // Zeroed, so that without a clock function the result is 0. Otherwise 12 s and 345678 ns give
    // 12000345.
    timespec ts{};
    const udev_libc &libc = udev_libc_functions();
    if (libc.clock_gettime != nullptr)
        libc.clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000000ull + (unsigned long long)ts.tv_nsec / 1000;
}

// A sysattr reads as its sysfs file does through libudev: without the
// trailing newline.
void copy_sysattr(char *out, size_t size, const char *sysfs_name) {
    // An attribute with no matching file, or with an empty one, reads as an empty string.
    out[0] = '\0';
    for (const sysfs_file &f : g_sysfs_files) {
        const char *slash = strrchr(f.path, '/');
        // The length test also keeps the precision below from becoming -1, which printf would take
        // as no limit at all.
        if (f.text_len == 0 || slash == nullptr || strcmp(slash + 1, sysfs_name) != 0)
            continue;
        // The last character is dropped unseen, so the text has to end in its newline: "81:7\n"
        // has length 5 and 4 characters are printed.
        snprintf(out, size, "%.*s", (int)f.text_len - 1, f.text);
        return;
    }
}

udev_entry *property_list() {
    return &udev_entries[0];
}
udev_entry *sysattr_list() {
    return &udev_entries[kUdevProperties];
}

// The count must be at least 1, as the last entry is written unconditionally. With 3 entries, 0
// points to 1, 1 to 2, and 2 ends the list.
void link_list(udev_entry *list, int count) {
    for (int i = 0; i + 1 < count; ++i)
        list[i].next = reinterpret_cast<struct udev_list_entry *>(&list[i + 1]);
    list[count - 1].next = nullptr;
}

// Runs inside pthread_once, so nothing called from here may come back to udev_device_view(): it
// would wait for itself.
void build_view() {
    owc_ensure_started();
    udev_view &v = view;
    const char *name = device_basename();
    snprintf(v.sysname, sizeof v.sysname, "%s", name);
    snprintf(v.syspath, sizeof v.syspath, "/sys/devices/virtual/%s/%s", kUdevSubsystem, name);
    snprintf(v.class_path, sizeof v.class_path, "/sys/class/%s/%s", kUdevSubsystem, name);
    // Minor 7 gives /sys/dev/char/81:7 here and c81:7 as the device id below.
    snprintf(v.char_path, sizeof v.char_path, "/sys/dev/char/%d:%d", kDeviceMajor, g_device_minor);
    snprintf(v.device_id, sizeof v.device_id, "c%d:%d", kDeviceMajor, g_device_minor);
    snprintf(v.subsystem_id, sizeof v.subsystem_id, "+%s:%s", kUdevSubsystem, name);
    snprintf(v.minor, sizeof v.minor, "%d", g_device_minor);
    // The time of the first build stands for the device's initialization. The number serves the
    // elapsed-time getter, the string the USEC_INITIALIZED property.
    v.usec_at_init = monotonic_usec();
    snprintf(v.usec_initialized, sizeof v.usec_initialized, "%llu", v.usec_at_init);
    v.devnum = makedev(kDeviceMajor, g_device_minor);
    for (int i = 0; i < kUdevSysattrs; ++i) {
        // In sysfs this is a symbolic link, for which libudev reports the last part of the target,
        // so there is no file text to copy.
        if (strcmp(kSysattrNames[i], "subsystem") == 0)
            snprintf(v.sysattr_values[i], sizeof v.sysattr_values[i], "%s", kUdevSubsystem);
        else
            copy_sysattr(v.sysattr_values[i], sizeof v.sysattr_values[i], kSysattrNames[i]);
    }

    // The entries store pointers, not copies, so each string must live as long as the process.
    // DEVPATH is the syspath without its leading "/sys", hence the 4.
    const udev_entry properties[kUdevProperties] = {
        {"DEVNAME", g_device_path, nullptr},
        {"DEVPATH", v.syspath + 4, nullptr},
        {"ID_V4L_CAPABILITIES", ":capture:", nullptr},
        {"ID_V4L_PRODUCT", kCameraName, nullptr},
        {"ID_V4L_VERSION", "2", nullptr},
        {"MAJOR", "81", nullptr},
        {"MINOR", v.minor, nullptr},
        {"SUBSYSTEM", kUdevSubsystem, nullptr},
        {"USEC_INITIALIZED", v.usec_initialized, nullptr},
    };
    // The MAJOR property above is a literal; this ties it to the constant.
    static_assert(kDeviceMajor == 81);
    // The copy brings null links with it, so linking has to come after.
    memcpy(property_list(), properties, sizeof properties);
    link_list(property_list(), kUdevProperties);
    // The list gives names without values; a value is read through udev_device_get_sysattr_value.
    for (int i = 0; i < kUdevSysattrs; ++i)
        sysattr_list()[i] = {kSysattrNames[i], nullptr, nullptr};
    link_list(sysattr_list(), kUdevSysattrs);
}

// The opaque pointer the application holds is the address of a pool record, so this is valid for
// pointers from udev_record_new and no others.
udev_record &record(struct udev_device *d) {
    return *reinterpret_cast<udev_record *>(d);
}

const udev_entry *find_entry(const udev_entry *list, const char *name) {
    if (name == nullptr)
        return nullptr;
    // Ownership is tested before the name is read, so a list that continues in libudev's own
    // entries ends the search there.
    for (; list != nullptr && udev_entry_is_ours(list); list = reinterpret_cast<const udev_entry *>(list->next))
        if (strcmp(list->name, name) == 0)
            return list;
    return nullptr;
}

// Sets errno and yields null in one expression; callers with another return type cast the result.
const char *none(int err) {
    errno = err;
    return nullptr;
}

}  // namespace

const udev_view &udev_device_view() {
    // Built once; the building is string formatting only, so a thread that
    // finds it under way waits.
    pthread_once(&view_once, build_view);
    return view;
}

const udev_entry *udev_properties() {
    // Called for its effect: the entries are filled in by the build.
    udev_device_view();
    return property_list();
}

bool udev_syspath_is_ours(const char *syspath) {
    // Paths turned away here never cause the view to be built.
    if (!path_maybe_ours(syspath))
        return false;
    const udev_view &v = udev_device_view();
    // The three spellings are compared exactly, so one with a trailing slash goes to libudev.
    return strcmp(syspath, v.syspath) == 0 || strcmp(syspath, v.class_path) == 0 || strcmp(syspath, v.char_path) == 0;
}

// The index counts from 0 behind both fixed lists; the caller keeps it within kUdevEntries.
udev_entry *udev_enumeration_entry(int index) {
    return &udev_entries[kUdevProperties + kUdevSysattrs + index];
}

// Taking a slot, finding a context's record and dropping the last
// reference happen under this lock, so that a lookup never adds a reference
// to a record that is being freed or handed to another context.
lock_type records_lock;

// Held across fork(), so that a lookup in another thread never leaves the
// child's copy of the lock taken.
void records_before_fork() OWC_NO_THREAD_SAFETY_ANALYSIS {
    records_lock.lock();
}
// Serves parent and child alike: each has its own copy of the lock, taken before the fork by the
// thread that returns from it.
void records_after_fork() OWC_NO_THREAD_SAFETY_ANALYSIS {
    records_lock.unlock();
}
// Becomes 1 when the handlers are registered. A second registration would make each fork take the
// lock twice.
int records_fork_handlers = 0;

// Gives one record per context: a second lookup with the same context returns the same pointer
// with one more reference. When other contexts hold every slot, the result is null with ENOMEM.
struct udev_device *udev_record_new(struct udev *context) {
    if (__atomic_load_n(&records_fork_handlers, __ATOMIC_ACQUIRE) == 0 &&
        __atomic_exchange_n(&records_fork_handlers, 1, __ATOMIC_ACQ_REL) == 0)
        pthread_atfork(records_before_fork, records_after_fork, records_after_fork);
    scoped_lock guard(records_lock);
    udev_record *free_slot = nullptr;
    for (udev_record &r : udev_records) {
        // With the lock held, a count above 0 cannot fall to 0, because the last reference is
        // dropped under the same lock. The record therefore stays alive until the increment.
        const int32_t refs = __atomic_load_n(&r.refs, __ATOMIC_RELAXED);
        if (refs > 0 && r.context == context) {
            __atomic_add_fetch(&r.refs, 1, __ATOMIC_RELAXED);
            return reinterpret_cast<struct udev_device *>(&r);
        }
        // The scan goes on after a free slot is found, since a later one may already belong to
        // this context.
        if (refs <= 0 && free_slot == nullptr)
            free_slot = &r;
    }
    if (free_slot == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    free_slot->context = context;
    // The count is raised after the context is stored, as a positive count marks the slot as
    // taken.
    __atomic_store_n(&free_slot->refs, 1, __ATOMIC_RELEASE);
    return reinterpret_cast<struct udev_device *>(free_slot);
}

namespace udev_ours {

struct udev_device *udev_device_ref(struct udev_device *obj) {
    // No lock is needed: the caller already holds a reference, so the count cannot reach 0
    // meanwhile.
    __atomic_add_fetch(&record(obj).refs, 1, __ATOMIC_RELAXED);
    return obj;
}

struct udev_device *udev_device_unref(struct udev_device *obj) {
    // A failed exchange reloads refs, so the loop condition judges the current count each time.
    // From 3 it goes to 2 here; if other threads bring it down to 1 first, the locked part takes
    // over.
    int32_t refs = __atomic_load_n(&record(obj).refs, __ATOMIC_RELAXED);
    // All but the last reference go without the lock. A surplus unref must
    // not free a slot that someone else now holds.
    while (refs > 1 &&
           !__atomic_compare_exchange_n(&record(obj).refs, &refs, refs - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
    if (refs == 1) {
        scoped_lock guard(records_lock);
        // Read again, because a lookup may have raised the count before the lock was obtained: 1
        // became 2, and dropping one leaves the record in use. At 0 the slot is free, and its old
        // context is ignored.
        refs = __atomic_load_n(&record(obj).refs, __ATOMIC_RELAXED);
        while (refs > 0 && !__atomic_compare_exchange_n(&record(obj).refs, &refs, refs - 1, true, __ATOMIC_ACQ_REL,
                                                        __ATOMIC_RELAXED)) {
        }
    }
    return nullptr;
}

struct udev *udev_device_get_udev(struct udev_device *obj) {
    // The pointer given at lookup; no reference to the context is taken.
    return record(obj).context;
}
struct udev_device *udev_device_get_parent(struct udev_device *) {
    return (struct udev_device *)none(ENOENT);
}
struct udev_device *udev_device_get_parent_with_subsystem_devtype(struct udev_device *, const char *, const char *) {
    return (struct udev_device *)none(ENOENT);
}
const char *udev_device_get_devpath(struct udev_device *) {
    return udev_device_view().syspath + 4;
}
const char *udev_device_get_subsystem(struct udev_device *) {
    return kUdevSubsystem;
}
const char *udev_device_get_devtype(struct udev_device *) {
    return none(ENOENT);
}
const char *udev_device_get_syspath(struct udev_device *) {
    return udev_device_view().syspath;
}
const char *udev_device_get_sysname(struct udev_device *) {
    return udev_device_view().sysname;
}
const char *udev_device_get_sysnum(struct udev_device *) {
    // Steps back over the trailing digits: "video12" gives "12", a pointer into the view. A name
    // that does not end in a digit gives null.
    const char *name = udev_device_view().sysname;
    const char *p = name + strlen(name);
    while (p > name && p[-1] >= '0' && p[-1] <= '9')
        --p;
    return *p != '\0' ? p : nullptr;
}
const char *udev_device_get_devnode(struct udev_device *) {
    // Ensures that owc_ensure_started() has been called before the path is read.
    udev_device_view();
    return g_device_path;
}
int udev_device_get_is_initialized(struct udev_device *) {
    return 1;
}
struct udev_list_entry *udev_device_get_devlinks_list_entry(struct udev_device *) {
    return nullptr;
}
struct udev_list_entry *udev_device_get_properties_list_entry(struct udev_device *) {
    udev_device_view();
    return reinterpret_cast<struct udev_list_entry *>(property_list());
}
struct udev_list_entry *udev_device_get_tags_list_entry(struct udev_device *) {
    return nullptr;
}
struct udev_list_entry *udev_device_get_current_tags_list_entry(struct udev_device *) {
    return nullptr;
}
struct udev_list_entry *udev_device_get_sysattr_list_entry(struct udev_device *) {
    udev_device_view();
    return reinterpret_cast<struct udev_list_entry *>(sysattr_list());
}
const char *udev_device_get_property_value(struct udev_device *, const char *key) {
    udev_device_view();
    // A null key finds nothing and so ends in ENOENT as well.
    const udev_entry *e = find_entry(property_list(), key);
    return e != nullptr ? e->value : none(ENOENT);
}
const char *udev_device_get_driver(struct udev_device *) {
    return none(ENOENT);
}
dev_t udev_device_get_devnum(struct udev_device *) {
    return udev_device_view().devnum;
}
const char *udev_device_get_action(struct udev_device *) {
    return none(ENOENT);
}
unsigned long long int udev_device_get_seqnum(struct udev_device *) {
    return 0;
}
unsigned long long int udev_device_get_usec_since_initialized(struct udev_device *) {
    // The clock is read before the view is asked for, so a call that itself builds the view can
    // find the start later than now. The result is then 1, since libudev uses 0 for failure.
    const unsigned long long now = monotonic_usec(), then = udev_device_view().usec_at_init;
    return now > then ? now - then : 1;
}
const char *udev_device_get_sysattr_value(struct udev_device *, const char *sysattr) {
    const udev_view &v = udev_device_view();
    // A known attribute without text returns an empty string; null is left for unknown or null
    // names.
    for (int i = 0; i < kUdevSysattrs; ++i)
        if (sysattr != nullptr && strcmp(sysattr, kSysattrNames[i]) == 0)
            return v.sysattr_values[i];
    return none(ENOENT);
}
int udev_device_set_sysattr_value(struct udev_device *, const char *, const char *) {
    // The error is the return value; errno is not set.
    return -EACCES;
}
int udev_device_has_tag(struct udev_device *, const char *) {
    return 0;
}
int udev_device_has_current_tag(struct udev_device *, const char *) {
    return 0;
}

struct udev_list_entry *udev_list_entry_get_next(struct udev_list_entry *obj) {
    return reinterpret_cast<udev_entry *>(obj)->next;
}

// A name looked up from any entry of a list is searched in the whole list,
// as libudev does; an enumeration's list goes on in libudev's.
struct udev_list_entry *udev_list_entry_get_by_name(struct udev_list_entry *obj, const char *name) {
    udev_entry *e = reinterpret_cast<udev_entry *>(obj);
    const udev_entry *found = nullptr;
    // The address tells which list the entry is in: below the sysattrs it is a property, below the
    // first enumeration entry a sysattr.
    if (e < sysattr_list())
        found = find_entry(property_list(), name);
    else if (e < udev_enumeration_entry(0))
        found = find_entry(sysattr_list(), name);
    else if (name != nullptr && strcmp(name, e->name) == 0)
        found = e;
    else if (e->next != nullptr) {
        // Our entry did not match, and the rest of the enumeration belongs to libudev, so its own
        // function searches on from the next entry.
        const udev_list_entry_get_by_name_fn real = OWC_UDEV_REAL(udev_list_entry_get_by_name);
        return real != nullptr ? real(e->next, name) : nullptr;
    }
    return reinterpret_cast<struct udev_list_entry *>(const_cast<udev_entry *>(found));
}

const char *udev_list_entry_get_name(struct udev_list_entry *obj) {
    return reinterpret_cast<udev_entry *>(obj)->name;
}
const char *udev_list_entry_get_value(struct udev_list_entry *obj) {
    // Null for sysattr entries, which carry names alone.
    return reinterpret_cast<udev_entry *>(obj)->value;
}

// ---- lookups that can name the device ------------------------------------

struct udev_device *udev_device_new_from_syspath(struct udev *obj, const char *syspath) {
    if (udev_syspath_is_ours(syspath))
        return udev_record_new(obj);
    const udev_device_new_from_syspath_fn real = OWC_UDEV_REAL(udev_device_new_from_syspath);
    return real != nullptr ? real(obj, syspath) : udev_failure_value<struct udev_device *>();
}

struct udev_device *udev_device_new_from_devnum(struct udev *obj, char type, dev_t devnum) {
    // Block and character devices are numbered separately, so a block device with the same number
    // is not ours.
    if (type == 'c' && devnum == udev_device_view().devnum)
        return udev_record_new(obj);
    const udev_device_new_from_devnum_fn real = OWC_UDEV_REAL(udev_device_new_from_devnum);
    return real != nullptr ? real(obj, type, devnum) : udev_failure_value<struct udev_device *>();
}

struct udev_device *udev_device_new_from_subsystem_sysname(struct udev *obj, const char *subsystem,
                                                           const char *sysname) {
    // A null string skips the comparison and is left to libudev to judge.
    if (subsystem != nullptr && sysname != nullptr && strcmp(subsystem, kUdevSubsystem) == 0 &&
        strcmp(sysname, udev_device_view().sysname) == 0)
        return udev_record_new(obj);
    const udev_device_new_from_subsystem_sysname_fn real = OWC_UDEV_REAL(udev_device_new_from_subsystem_sysname);
    return real != nullptr ? real(obj, subsystem, sysname) : udev_failure_value<struct udev_device *>();
}

struct udev_device *udev_device_new_from_device_id(struct udev *obj, const char *id) {
    // Our two ids start with these characters, so others, such as "b8:0", go straight to libudev
    // without building the view.
    if (id != nullptr && (id[0] == 'c' || id[0] == '+')) {
        const udev_view &v = udev_device_view();
        if (strcmp(id, v.device_id) == 0 || strcmp(id, v.subsystem_id) == 0)
            return udev_record_new(obj);
    }
    const udev_device_new_from_device_id_fn real = OWC_UDEV_REAL(udev_device_new_from_device_id);
    return real != nullptr ? real(obj, id) : udev_failure_value<struct udev_device *>();
}

}  // namespace udev_ours
}  // namespace owc
