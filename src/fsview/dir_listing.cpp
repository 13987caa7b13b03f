// SPDX-License-Identifier: LGPL-2.1-or-later
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/core.h"
#include "core/lock.h"
#include "fsview/fsview.h"

namespace owc {

namespace {

// Makes directory streams show the emulated device. Opening a matching path puts the stream into a
// slot, and later reads, rewinds and closes find that slot by the stream's address. In a real slot
// the machine's entries pass through and the device's is added at the end unless it already turned
// up; in a synthetic slot the stream is a mere handle and the entries are computed from a counter.
// dirs_mutex guards the slots, while the real directory calls run outside it. A stream without a
// slot is read by the real functions alone.
struct tracked_dir {
    DIR *stream;         // null: free slot
    int32_t synthetic;   // 1: made-up listing on a placeholder stream
    uint8_t entry_type;  // d_type of the device entry
    int32_t position;    // synthetic: entries returned since open/rewind
    int32_t injected;    // real: device entry already appended
    int32_t seen;        // real: the directory has a real entry of that name
    int32_t view_dir;    // synthetic: a virtual directory's index, listing its files; -1: the device entry
    struct dirent ent;
    struct dirent64 ent64;
};
// make_entry stamps kRecLen on both record types, so a target where either has another size must
// fail to build.
static_assert(sizeof(struct dirent) == 280 && sizeof(struct dirent64) == 280);
static_assert(offsetof(struct dirent, d_reclen) == 16 && offsetof(struct dirent, d_type) == 18);

constexpr int kMaxTrackedDirs = 8;
constexpr unsigned short kRecLen = 280;
// Tried in this order; whichever opens will do, as its entries are not read.
constexpr const char *kPlaceholders[] = {"/sys/class", "/sys", "/"};

lock_type dirs_mutex;
tracked_dir tracked_dirs[kMaxTrackedDirs] OWC_GUARDED_BY(dirs_mutex);

tracked_dir *find_tracked_dir_locked(DIR *stream) OWC_REQUIRES(dirs_mutex) {
    if (stream == nullptr)
        return nullptr;
    for (tracked_dir &t : tracked_dirs)
        if (t.stream == stream)
            return &t;
    return nullptr;
}

template <typename Entry>
Entry *make_entry(Entry *e, const char *name, uint8_t type, uint64_t ino) {
    memset(e, 0, sizeof *e);
    snprintf(e->d_name, sizeof e->d_name, "%s", name);
    e->d_type = type;
    e->d_ino = ino;
    e->d_reclen = kRecLen;
    return e;
}

// Each slot holds one buffer per record type, so a made-up entry stays intact until the next one
// of that type on the same stream, or until the slot is reused.
template <typename Entry>
Entry *slot_entry(tracked_dir *t);
template <>
struct dirent *slot_entry<struct dirent>(tracked_dir *t) {
    return &t->ent;
}
template <>
struct dirent64 *slot_entry<struct dirent64>(tracked_dir *t) {
    return &t->ent64;
}

// readdir and readdir64 differ only in their record and real function.
template <typename Entry, typename RealFn>
Entry *read_tracked(DIR *stream, RealFn real) {
    bool tracked;
    {
        scoped_lock guard(dirs_mutex);
        tracked_dir *t = find_tracked_dir_locked(stream);
        tracked = t != nullptr;
        if (tracked && t->synthetic) {
            static constexpr const char *kDots[] = {".", ".."};
            // Counting from 1 keeps the inode number off 0, which some readers take for a deleted
            // entry.
            const uint64_t ino = (uint64_t)t->position + 1;
            Entry *result = nullptr;
            if (t->position < 2) {
                result = make_entry(slot_entry<Entry>(t), kDots[t->position], DT_DIR, ino);
            } else if (t->view_dir < 0) {
                // Positions 0 and 1 gave the dots, so 2 is the device and 3 ends the listing. In a
                // virtual directory position 2 asks for file 0.
                if (t->position == 2)
                    result = make_entry(slot_entry<Entry>(t), device_basename(), t->entry_type, ino);
            } else if (const char *name = sysfs_dir_file_name(t->view_dir, t->position - 2)) {
                result = make_entry(slot_entry<Entry>(t), name, DT_REG, ino);
            }
            // The end does not advance the position, so reading past it gives null again.
            if (result != nullptr)
                ++t->position;
            return result;
        }
    }
    // The real read runs without the mutex; the stream may be closed meanwhile.
    Entry *real_entry = real(stream);
    if (!tracked)
        return real_entry;
    const int saved_errno = errno;
    scoped_lock guard(dirs_mutex);
    // Looked up anew, since the slot may have been freed or given to another stream while the
    // mutex was released.
    tracked_dir *t = find_tracked_dir_locked(stream);
    if (t == nullptr)
        return real_entry;
    if (real_entry != nullptr) {
        if (strcmp(real_entry->d_name, device_basename()) == 0)
            t->seen = 1;
        return real_entry;
    }
    // Reached when the real read gave null. The flag is set before the entry goes out, so the next
    // null ends the listing.
    if (!t->seen && !t->injected) {
        t->injected = 1;
        errno = saved_errno;
        return make_entry(slot_entry<Entry>(t), device_basename(), t->entry_type, 1);
    }
    errno = saved_errno;
    return nullptr;
}

}  // namespace

int32_t tracked_dir_count = 0;

// Trailing slashes are dropped first: "/dev//" is cut from 6 bytes to 4 and matches, while "/"
// keeps its one byte. Each length tested is that of its literal, which keeps memcmp inside the
// path.
uint8_t dir_listing_type(const char *path) {
    if (path == nullptr)
        return 0;
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        --len;
    if (len == 4 && memcmp(path, "/dev", 4) == 0)
        return DT_CHR;
    if (len == 22 && memcmp(path, "/sys/class/video4linux", 22) == 0)
        return DT_LNK;
    // The device's own directory, where the class entry leads.
    if (len == 32 && memcmp(path, "/sys/devices/virtual/video4linux", 32) == 0)
        return DT_DIR;
    return 0;
}

bool dir_path_wants_device(const char *path, uint8_t *entry_type) {
    const uint8_t type = dir_listing_type(path);
    if (type == 0)
        return false;
    *entry_type = type;
    return true;
}

DIR *listing_opendir(const char *path) {
    uint8_t type = 0;
    // A virtual directory lists its files, whatever the machine has there.
    const int view_dir = sysfs_virtual_dir_index(path);
    if (view_dir < 0 && !dir_path_wants_device(path, &type))
        return real_opendir(path);
    DIR *stream = view_dir < 0 ? real_opendir(path) : nullptr;
    int synthetic = 0;
    if (stream == nullptr) {
        // A /dev that cannot be opened is reported as it is, with the errno of the real call; the
        // other listings can be made up.
        if (type == DT_CHR)
            return nullptr;
        // Saved before the placeholder attempts overwrite it. For a virtual directory no real open
        // was tried, hence ENOENT.
        const int first_errno = view_dir < 0 ? errno : ENOENT;
        for (const char *p : kPlaceholders)
            if ((stream = real_opendir(p)) != nullptr)
                break;
        if (stream == nullptr) {
            errno = first_errno;
            return nullptr;
        }
        synthetic = 1;
    }
    {
        scoped_lock guard(dirs_mutex);
        for (tracked_dir &t : tracked_dirs) {
            if (t.stream != nullptr)
                continue;
            // Clears the position and flags left by the slot's previous stream.
            memset(&t, 0, sizeof t);
            t.stream = stream;
            t.synthetic = synthetic;
            t.entry_type = type;
            t.view_dir = view_dir;
            // Raised before the stream is returned, so that the lock-free filter already counts it
            // when the caller first reads.
            __atomic_fetch_add(&tracked_dir_count, 1, __ATOMIC_SEQ_CST);
            return stream;
        }
    }
    if (!synthetic)
        return stream;  // no free slot: a plain real listing
    // Without a slot a synthetic stream would list the placeholder's own contents, so it is closed
    // and the open fails. errno is set last because closing may change it.
    if (closedir_fn close_dir = OWC_RESOLVE(closedir))
        close_dir(stream);
    errno = ENOENT;
    return nullptr;
}

struct dirent *listing_readdir(DIR *stream) {
    return read_tracked<struct dirent>(stream, real_readdir);
}

struct dirent64 *listing_readdir64(DIR *stream) {
    return read_tracked<struct dirent64>(stream, real_readdir64);
}

void listing_rewinddir(DIR *stream) {
    {
        scoped_lock guard(dirs_mutex);
        if (tracked_dir *t = find_tracked_dir_locked(stream)) {
            t->position = 0;
            // With both flags cleared, the next pass looks for the device's name again and can
            // append it again.
            t->injected = 0;
            t->seen = 0;
            if (t->synthetic)
                return;  // the placeholder is never read, so never rewound
        }
    }
    real_rewinddir(stream);
}

int listing_closedir(DIR *stream) {
    {
        scoped_lock guard(dirs_mutex);
        if (tracked_dir *t = find_tracked_dir_locked(stream)) {
            // Freed before the real close: after that, another thread's opendir may get the same
            // address and would be matched to this stale slot.
            t->stream = nullptr;
            __atomic_fetch_sub(&tracked_dir_count, 1, __ATOMIC_SEQ_CST);
        }
    }
    return real_closedir(stream);
}

}  // namespace owc
