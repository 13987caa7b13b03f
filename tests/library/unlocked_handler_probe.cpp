// SPDX-License-Identifier: LGPL-2.1-or-later
// Compiled, never run, by lock_probe.cmake: each OWC_PROBE_ case calls a
// handler that needs its device's lock (or the registry's) in a way that must not compile
// under -Wthread-safety; with no case defined the same calls hold the lock
// and must compile.
#include "source/source_client.h"
#include "v4l2/v4l2_device.h"

namespace probe {

using owc::device_slot;
using owc::scoped_lock;

#if defined(OWC_PROBE_without_the_lock)
int without_the_lock(device_slot &d, v4l2_requestbuffers *req) {
    return owc::reqbufs_locked(d, req);
}
#elif defined(OWC_PROBE_after_the_lock_is_released)
int after_the_lock_is_released(device_slot &d, void *arg) {
    { scoped_lock guard(d.lock); }
    return owc::intercept_ioctl_locked(d, VIDIOC_QUERYCAP, arg);
}
#elif defined(OWC_PROBE_holding_another_devices_lock)
void holding_another_devices_lock(device_slot &held, device_slot &d) {
    scoped_lock guard(held.lock);
    owc::pool_queue_locked(d, 0);
}
#elif defined(OWC_PROBE_tables_without_the_registry_lock)
int tables_without_the_registry_lock() {
    return owc::tables().handle_count;
}
#else
int holding_the_lock(device_slot &d, v4l2_requestbuffers *req) {
    scoped_lock guard(d.lock);
    owc::pool_queue_locked(d, 0);
    return owc::reqbufs_locked(d, req);
}
int tables_holding_the_registry_lock() {
    scoped_lock guard(owc::handles_mutex);
    return owc::tables().handle_count;
}
#endif

}  // namespace probe
