// SPDX-License-Identifier: LGPL-2.1-or-later
#include <fcntl.h>

#include "core/core.h"
#include "devices/devices.h"

namespace owc {

namespace {

// Keeps the registry tables and the device records in step when descriptors are closed, duplicated
// or given new status flags. A close edits the tables under handles_mutex, then hands over or
// renames the record under the device's own lock, and frees the row last, back under
// handles_mutex. A duplicate becomes an alias row that names the record's descriptor, and an alias
// inherits the record when that descriptor closes.
void remove_alias_locked(int index) OWC_REQUIRES(handles_mutex) {
    registry_tables &t = tables();
    // The last row fills the gap, so alias order is not kept.
    t.aliases[index] = t.aliases[t.alias_count - 1];
    --t.alias_count;
}

// What closing a record's descriptor did to the registry.
struct untracked {
    int row = -1;  // -1: fd was not a record's descriptor
    uint32_t generation = 0;
    int promoted = -1;  // the alias that became the record's descriptor
};

// A closed alias ends the search at once, since its record stays as it is. With record 5 and
// aliases 7 and 9, closing 5 promotes 7, drops its alias row and repoints 9 from 5 to 7.
untracked untrack_locked(int fd, bool *was_alias) OWC_REQUIRES(handles_mutex) {
    registry_tables &t = tables();
    untracked u;
    for (int a = 0; a < t.alias_count; ++a) {
        if (t.aliases[a].alias_fd == fd) {
            remove_alias_locked(a);
            fd_bitmap_clear(fd);
            *was_alias = true;
            return u;
        }
    }
    for (int i = 0; i < kMaxHandles; ++i) {
        if (t.handles[i].in_use && t.handles[i].fd == fd) {
            u.row = i;
            break;
        }
    }
    if (u.row < 0)
        return u;
    handle_entry &entry = t.handles[u.row];
    u.generation = entry.generation;
    for (int a = 0; a < t.alias_count; ++a) {
        if (t.aliases[a].handle_fd == fd) {
            // Promotion: the device lives on through its first alias.
            u.promoted = t.aliases[a].alias_fd;
            remove_alias_locked(a);
            for (int b = 0; b < t.alias_count; ++b)
                if (t.aliases[b].handle_fd == fd)
                    t.aliases[b].handle_fd = u.promoted;
            break;
        }
    }
    // Without an heir the row stays in use, unnamed, until the record is out.
    entry.fd = u.promoted;
    fd_bitmap_clear(fd);
    return u;
}

}  // namespace

int wc_close_untrack(int fd, device_record *released, bool *was_last) {
    *was_last = false;
    if (!fd_maybe_ours(fd))
        return 0;
    bool was_alias = false;
    untracked u;
    {
        scoped_lock guard(handles_mutex);
        u = untrack_locked(fd, &was_alias);
    }
    if (was_alias)
        return 1;
    if (u.row < 0)
        return 0;
    // The device lock waits for a copy in progress on this device only.
    device_slot &d = device_at(u.row);
    {
        scoped_lock guard(d.lock);
        // Another thread may have closed the promoted descriptor between the two locks and ended
        // the record already.
        if (!holds_record(d, u.generation))
            return 1;
        if (u.promoted >= 0) {
            d.handle.fd = u.promoted;
            return 1;
        }
        *released = d.handle;
        d.live = false;
    }
    {
        // The row is given up only after live is false; freed earlier, an open could reserve the
        // slot while the old record was still in it.
        scoped_lock guard(handles_mutex);
        registry_tables &t = tables();
        t.handles[u.row].in_use = false;
        --t.handle_count;
    }
    *was_last = true;
    return 1;
}

int device_descriptors_in_range(unsigned first, unsigned last, int *out) {
    // A row being opened or released holds -1, which as unsigned would match a range that ends at
    // ~0u.
    auto in_range = [first, last](int fd) { return fd >= 0 && (unsigned)fd >= first && (unsigned)fd <= last; };
    int count = 0;
    scoped_lock guard(handles_mutex);
    registry_tables &t = tables();
    for (const handle_entry &e : t.handles)
        if (e.in_use && in_range(e.fd))
            out[count++] = e.fd;
    for (int a = 0; a < t.alias_count; ++a)
        if (in_range(t.aliases[a].alias_fd))
            out[count++] = t.aliases[a].alias_fd;
    return count;
}

void wc_register_dup(int oldfd, int newfd) {
    if (!fd_maybe_ours(oldfd))
        return;
    scoped_lock guard(handles_mutex);
    const int row = find_handle_for_fd_locked(oldfd);
    if (row < 0)
        return;
    registry_tables &t = tables();
    if (t.alias_count >= kMaxAliases) {
        OWC_LOG(kWarn, wc_register_dup, "alias table full; fd %d not tracked", newfd);
        return;
    }
    // The alias names the record's descriptor, not oldfd: duplicating 7, an alias of 5, to 9
    // stores 9 -> 5, so lookups need one step.
    const int record_fd = t.handles[row].fd;
    t.aliases[t.alias_count++] = fd_alias{newfd, record_fd};
    fd_bitmap_set(newfd);
    OWC_LOG(kInfo, wc_register_dup, "dup fd %d -> %d aliases handle fd %d", oldfd, newfd, record_fd);
}

int wc_fcntl_bookkeep(int fd, int cmd, long arg, int result) {
    if (result < 0)
        return result;
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) {
        wc_register_dup(fd, result);
    } else if (cmd == F_SETFL && fd_maybe_ours(fd)) {
        uint32_t generation;
        if (device_slot *d = find_device(fd, &generation)) {
            scoped_lock guard(d->lock);
            if (holds_record(*d, generation))
                d->handle.open_flags = (int32_t)(uint32_t)(unsigned long)arg;
        }
    }
    return result;
}

}  // namespace owc
