// Capture device emulation: the V4L2 request set, the capture buffer pool
// and streaming, and the read() capture path.
#pragma once

#include <linux/videodev2.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "ondrave/records.h"

static_assert(sizeof(v4l2_buffer) == 88);
static_assert(sizeof(v4l2_capability) == 104);
static_assert(sizeof(v4l2_pix_format) == 48);
static_assert(sizeof(v4l2_input) == 80);
static_assert(sizeof(v4l2_captureparm) == 40);
static_assert(sizeof(v4l2_requestbuffers) == 20);
static_assert(offsetof(v4l2_buffer, m) == 64);
static_assert(offsetof(v4l2_buffer, length) == 72);

namespace owc {

int wc_ioctl_common(int fd, unsigned long request, void *arg, int *handled);
int intercept_ioctl_locked(wc_handle *handle, unsigned long request, void *arg);
void fill_pix_format(const wc_handle *handle, v4l2_pix_format *pix);
const char *fourcc_description(uint32_t fourcc);
int is_compressed_fourcc(uint32_t fourcc);
// The most bytes one frame may report: the image size of an uncompressed
// format (clients drop longer frames), the slot of a compressed one.
uint32_t frame_bytes_limit(const wc_handle *handle);

// Buffer pool and streaming. The *_locked requests run inside the switch.
size_t round_up_page(size_t n);
void release_buffers(wc_handle *handle);
int allocate_buffers_locked(wc_handle *handle, uint32_t count);
int reqbufs_locked(wc_handle *handle, v4l2_requestbuffers *req);
int querybuf_locked(wc_handle *handle, v4l2_buffer *buf);
int qbuf_locked(wc_handle *handle, v4l2_buffer *buf);
int streamon_locked(wc_handle *handle, const int *type);
int streamoff_locked(wc_handle *handle, const int *type);
int handle_dqbuf(int fd, v4l2_buffer *buf);
// The descriptor that a mapping of fd really uses: its device's pool, -1
// when fd is no device or has no pool, kMappingOutsidePool when the range
// runs past the pool (EINVAL).
inline constexpr int kMappingOutsidePool = -2;
int wc_pool_mapping_fd(int fd, size_t length, int64_t offset);

// Read path.
ssize_t wc_read_common(int fd, void *buf, size_t count, int *handled);

}  // namespace owc
