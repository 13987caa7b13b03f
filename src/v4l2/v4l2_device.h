// SPDX-License-Identifier: LGPL-2.1-or-later
// Capture device emulation: the V4L2 request set, the capture buffer pool
// and streaming, and the read() capture path.
//
// Handler convention: every request handler and helper here returns 0 (or
// a count) on success and -errno on failure; the entry that the exported
// function calls turns that into -1 and errno once, after every lock is
// released.
#pragma once

#include <linux/videodev2.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "core/records.h"
#include "devices/devices.h"

static_assert(sizeof(v4l2_buffer) == 88);
static_assert(sizeof(v4l2_capability) == 104);
static_assert(sizeof(v4l2_pix_format) == 48);
static_assert(sizeof(v4l2_input) == 80);
static_assert(sizeof(v4l2_captureparm) == 40);
static_assert(sizeof(v4l2_requestbuffers) == 20);
static_assert(offsetof(v4l2_buffer, m) == 64);
static_assert(offsetof(v4l2_buffer, length) == 72);

namespace owc {

// Request dispatch. device_ioctl sets *handled to 1 when fd is a device
// (its result, 0 or -1 with errno, is then final), else to 0. The request is
// 32 bits, as the kernel reads it: callers that take a wider word (ioctl's
// unsigned long, syscall's long) truncate it, so that a code passed as a
// sign-extended int (0xffffffff80685600) is still VIDIOC_QUERYCAP.
int device_ioctl(int fd, uint32_t request, void *arg, int *handled);
int intercept_ioctl_locked(device_slot &d, uint32_t request, void *arg) OWC_REQUIRES(d.lock);
void fill_pix_format(const device_record *handle, v4l2_pix_format *pix);
const char *fourcc_description(uint32_t fourcc);
bool is_compressed_fourcc(uint32_t fourcc);
// The most bytes one frame may report: the image size of an uncompressed
// format (clients drop longer frames), the slot of a compressed one.
uint32_t frame_bytes_limit(const device_record *handle);

// Buffer pool and streaming. The *_locked requests run inside the switch.
size_t round_up_page(size_t n);
void release_buffers(device_record *handle);
// Drops the pool from this process alone: unmapped and closed, but the
// pool's shared state, which another process may still use, is left as it is.
void forget_buffers(device_record *handle);
int allocate_buffers_locked(device_slot &d, uint32_t count) OWC_REQUIRES(d.lock);
int reqbufs_locked(device_slot &d, v4l2_requestbuffers *req) OWC_REQUIRES(d.lock);
int querybuf_locked(device_slot &d, v4l2_buffer *buf) OWC_REQUIRES(d.lock);
int qbuf_locked(device_slot &d, v4l2_buffer *buf) OWC_REQUIRES(d.lock);
int streamon_locked(device_slot &d, const int *type) OWC_REQUIRES(d.lock);
int streamoff_locked(device_slot &d, const int *type) OWC_REQUIRES(d.lock);
int vidioc_dqbuf(int fd, device_slot *device, uint32_t generation, v4l2_buffer *buf);
// The descriptor that a mapping of fd really uses: its device's pool, -1
// when fd is no device or has no pool, kMappingOutsidePool when the range
// runs past the pool (EINVAL). *populate tells whether the mapping should be
// mapped in at once: yes for a pool the library copies frames into, no for
// one offered to the source, which writes the pages itself.
inline constexpr int kMappingOutsidePool = -2;
int wc_pool_mapping_fd(int fd, size_t length, int64_t offset, bool *populate);
// Drops the pool of every device whose pool descriptor lies from first to
// last: close_range is about to close that number.
void release_pools_in_range(unsigned first, unsigned last);
// Frees what a record that left the registry still holds: pool, staging.
void release_device(device_record *record);

// Read path: the same convention as device_ioctl.
ssize_t wc_read_common(int fd, void *buf, size_t count, int *handled);

// Waiting for the next frame, shared by VIDIOC_DQBUF and read(). On each
// pass, with the device locked: prepare_locked checks the call and names the
// destination, the doorbell is drained, copy_locked fills the destination
// with the newest frame (1, 0 when nothing is new, -1 when the frame cannot
// be read) and, when it did, delivered_locked does the bookkeeping. Without
// a frame the call fails (EIO, ENODEV, EAGAIN when non-blocking) or waits
// for a doorbell with no lock held, then looks the descriptor up again.
struct frame_wait {
    // Each step is declared OWC_REQUIRES(d.lock); a function pointer cannot
    // carry that, so wait_for_frame is the one caller.
    int (*prepare_locked)(frame_wait &w, device_slot &d);  // 0 or -errno
    int (*copy_locked)(frame_wait &w, device_slot &d);
    void (*delivered_locked)(frame_wait &w, device_slot &d);
    long closed_while_waiting;  // returned when the source leaves during a wait
    void *context;              // the caller's own state
    void *dst = nullptr;
    uint32_t dst_len = 0;
    uint32_t len = 0;  // bytes delivered
    uint64_t timestamp_ns = 0;
};
// 1 when a frame was delivered, closed_while_waiting, or -errno.
long wait_for_frame(int fd, device_slot *device, uint32_t generation, frame_wait &w);

}  // namespace owc
