// SPDX-License-Identifier: LGPL-2.1-or-later
// One device's slot: its lock and the record the lock guards. Handlers that
// work on a record take the slot and require its lock, so that a call made
// without the lock, or after it was released, does not compile under
// -Wthread-safety.
#pragma once

#include <stdint.h>

#include "core/lock.h"
#include "core/records.h"

namespace owc {

struct device_slot {
    lock_type lock;
    // Changes whenever the slot takes a new record.
    uint32_t generation OWC_GUARDED_BY(lock) = 0;
    bool live OWC_GUARDED_BY(lock) = false;
    // Set in a forked child: the record's socket is still the parent's
    // connection, until device_own_connection gives it one of its own.
    bool inherited OWC_GUARDED_BY(lock) = false;
    device_record handle OWC_GUARDED_BY(lock) = {};
};

}  // namespace owc
