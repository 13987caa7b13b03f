// SPDX-License-Identifier: LGPL-2.1-or-later
#include <errno.h>
#include <string.h>

#include "core/core.h"
#include "core/usercopy.h"
#include "v4l2/v4l2_device.h"

namespace owc {

namespace {

// Answers V4L2 requests for an emulated capture device that offers one input and one fixed format.
// device_ioctl looks the descriptor up, copies the caller's argument into a local union, hands it
// to answer_request, then copies the answer back and sets errno. answer_request takes the device
// lock and calls intercept_ioctl_locked, except for a dequeue, which locks for itself. The
// handlers fill their structures from the configuration in the device record, so the set and try
// requests report the same values as the get requests. They return 0 or -errno and leave errno
// alone.
constexpr uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t kDeviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE | V4L2_CAP_STREAMING;

// 0x00000001 for capture, 0x01000000 for read/write and 0x04000000 for streaming add up to this
// value.
static_assert(kDeviceCaps == 0x05000001u);

// The low byte of an ioctl code is its number: 0x80685600 (VIDIOC_QUERYCAP) gives 0. The number
// alone does not identify a request, so type and size must have been matched by known_request
// first.
unsigned request_nr(uint32_t request) {
    return request & 0xff;
}

// Every request the device answers. A code is one of them when its type,
// number and argument size agree; the direction bits may differ, as in the
// historical _OLD codes.
constexpr uint32_t kKnownRequests[] = {
    VIDIOC_QUERYCAP,      VIDIOC_ENUM_FMT,       VIDIOC_G_FMT,           VIDIOC_S_FMT,
    VIDIOC_TRY_FMT,       VIDIOC_REQBUFS,        VIDIOC_QUERYBUF,        VIDIOC_QBUF,
    VIDIOC_DQBUF,         VIDIOC_STREAMON,       VIDIOC_STREAMOFF,       VIDIOC_G_PARM,
    VIDIOC_S_PARM,        VIDIOC_ENUMINPUT,      VIDIOC_G_CTRL,          VIDIOC_S_CTRL,
    VIDIOC_QUERYCTRL,     VIDIOC_QUERYMENU,      VIDIOC_G_EXT_CTRLS,     VIDIOC_S_EXT_CTRLS,
    VIDIOC_TRY_EXT_CTRLS, VIDIOC_QUERY_EXT_CTRL, VIDIOC_G_INPUT,         VIDIOC_S_INPUT,
    VIDIOC_G_PRIORITY,    VIDIOC_S_PRIORITY,     VIDIOC_ENUM_FRAMESIZES, VIDIOC_ENUM_FRAMEINTERVALS,
};

constexpr uint32_t kDirectionBits = (uint32_t)_IOC_DIRMASK << _IOC_DIRSHIFT;

// The known request that `request` names, or 0.
uint32_t known_request(uint32_t request) {
    // XOR leaves just the bits in which two codes differ, and the mask drops the direction bits.
    // So 0x40685600 still matches VIDIOC_QUERYCAP, 0x80685600, while another argument size does
    // not.
    for (uint32_t known : kKnownRequests)
        if (((known ^ request) & ~kDirectionBits) == 0)
            return known;
    // 0 cannot be mistaken for a match, because each listed code carries the nonzero type 'V'.
    return 0;
}

struct fourcc_info {
    uint32_t fourcc;
    const char *description;
    bool compressed;
};
// Both lookups below search this table. A format missing from it is described as "Video" and
// treated as uncompressed, which also changes its size limit and colorspace.
constexpr fourcc_info kFormats[] = {
    {V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", false}, {V4L2_PIX_FMT_NV12, "Y/UV 4:2:0", false},
    {V4L2_PIX_FMT_JPEG, "JFIF JPEG", true},           {V4L2_PIX_FMT_MJPEG, "Motion-JPEG", true},
    {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", false},
};

int querycap(v4l2_capability *cap) {
    if (cap == nullptr)
        return -EFAULT;
    memset(cap, 0, sizeof *cap);
    // At most 15 of the 16 bytes are written, so the zero left by memset ends the string; card and
    // bus_info, 32 bytes each, work the same way with 31.
    strncpy(reinterpret_cast<char *>(cap->driver), "ondrave", 15);
    strncpy(reinterpret_cast<char *>(cap->card), kCameraName, 31);
    strncpy(reinterpret_cast<char *>(cap->bus_info), "platform:ondrave-webcam", 31);
    cap->version = 0x00060100;
    cap->device_caps = kDeviceCaps;
    // V4L2_CAP_DEVICE_CAPS tells the client that the device_caps field is valid, so it belongs in
    // capabilities alone.
    cap->capabilities = kDeviceCaps | V4L2_CAP_DEVICE_CAPS;
    return 0;
}

int enum_fmt(const device_record *h, v4l2_fmtdesc *f) {
    if (f == nullptr)
        return -EFAULT;
    // Clients enumerate by raising index until EINVAL, so refusing index 1 ends the list after the
    // single format.
    if (f->type != kCapture || f->index != 0)
        return -EINVAL;
    const uint32_t pf = h->config.pixelformat;
    f->flags = is_compressed_fourcc(pf) ? V4L2_FMT_FLAG_COMPRESSED : 0;
    strncpy(reinterpret_cast<char *>(f->description), fourcc_description(pf), 31);
    f->pixelformat = pf;
    return 0;
}

// G_FMT, and S_FMT and TRY_FMT as well: the source fixes the one format.
int vidioc_g_fmt(const device_record *h, v4l2_format *f) {
    if (f == nullptr)
        return -EFAULT;
    if (f->type != kCapture)
        return -EINVAL;
    // Whatever size or format the caller asked for in S_FMT or TRY_FMT is overwritten here; the
    // reply shows what it really gets.
    fill_pix_format(h, &f->fmt.pix);
    return 0;
}

int get_parm(const device_record *h, v4l2_streamparm *p) {
    if (p == nullptr)
        return -EFAULT;
    if (p->type != kCapture)
        return -EINVAL;
    memset(&p->parm.capture, 0, sizeof p->parm.capture);
    p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    // V4L2 wants seconds per frame, the inverse of the rate, hence the swap: 30/1 frames per
    // second becomes 1/30.
    p->parm.capture.timeperframe.numerator = h->config.fps_den;
    p->parm.capture.timeperframe.denominator = h->config.fps_num;
    p->parm.capture.readbuffers = 2;
    return 0;
}

int enum_input(v4l2_input *in) {
    if (in == nullptr)
        return -EFAULT;
    if (in->index != 0)
        return -EINVAL;
    memset(in, 0, sizeof *in);
    strncpy(reinterpret_cast<char *>(in->name), "Camera", 31);
    in->type = V4L2_INPUT_TYPE_CAMERA;
    return 0;
}

int enum_framesizes(const device_record *h, v4l2_frmsizeenum *s) {
    if (s == nullptr)
        return -EFAULT;
    if (s->index != 0 || s->pixel_format != h->config.pixelformat)
        return -EINVAL;
    s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
    s->discrete.width = h->config.width;
    s->discrete.height = h->config.height;
    return 0;
}

int enum_frameintervals(const device_record *h, v4l2_frmivalenum *v) {
    if (v == nullptr)
        return -EFAULT;
    // An interval exists only for the exact format and size being delivered; other combinations
    // get EINVAL instead of a nearest match.
    if (v->index != 0 || v->pixel_format != h->config.pixelformat || v->width != h->config.width ||
        v->height != h->config.height)
        return -EINVAL;
    v->type = V4L2_FRMIVAL_TYPE_DISCRETE;
    v->discrete.numerator = h->config.fps_den;
    v->discrete.denominator = h->config.fps_num;
    return 0;
}

}  // namespace

const char *fourcc_description(uint32_t fourcc) {
    for (const fourcc_info &f : kFormats)
        if (f.fourcc == fourcc)
            return f.description;
    return "Video";
}

bool is_compressed_fourcc(uint32_t fourcc) {
    for (const fourcc_info &f : kFormats)
        if (f.fourcc == fourcc)
            return f.compressed;
    return false;
}

namespace {
// A sizeimage of 0 in the configuration means none was given, and the whole slot counts as the
// image size.
uint32_t image_size(const device_record *h) {
    return h->config.sizeimage != 0 ? h->config.sizeimage : h->config.slot_size;
}
}  // namespace

// With sizeimage 460800 and slot_size 500000, YUYV is limited to 460800 bytes and MJPEG to 500000.
uint32_t frame_bytes_limit(const device_record *h) {
    return is_compressed_fourcc(h->config.pixelformat) ? h->config.slot_size : image_size(h);
}

void fill_pix_format(const device_record *h, v4l2_pix_format *pix) {
    memset(pix, 0, sizeof *pix);
    pix->width = h->config.width;
    pix->height = h->config.height;
    pix->pixelformat = h->config.pixelformat;
    pix->field = V4L2_FIELD_NONE;
    pix->bytesperline = h->config.bytesperline;
    pix->sizeimage = image_size(h);
    pix->colorspace = is_compressed_fourcc(h->config.pixelformat) ? V4L2_COLORSPACE_JPEG : V4L2_COLORSPACE_SMPTE170M;
}

namespace {

// Expects a code already matched by known_request, since it compares the number alone.
// device_ioctl uses it too, to choose the error for an unreadable argument.
bool is_control_request(uint32_t known) {
    switch (_IOC_NR(known)) {
        case _IOC_NR(VIDIOC_G_CTRL):
        case _IOC_NR(VIDIOC_S_CTRL):
        case _IOC_NR(VIDIOC_QUERYCTRL):
        case _IOC_NR(VIDIOC_QUERYMENU):
        case _IOC_NR(VIDIOC_G_EXT_CTRLS):
        case _IOC_NR(VIDIOC_S_EXT_CTRLS):
        case _IOC_NR(VIDIOC_TRY_EXT_CTRLS):
        case _IOC_NR(VIDIOC_QUERY_EXT_CTRL):
            return true;
        default:
            return false;
    }
}

}  // namespace

int intercept_ioctl_locked(device_slot &d, uint32_t request, void *arg) OWC_REQUIRES(d.lock) {
    device_record *h = &d.handle;
    const uint32_t known = known_request(request);
    if (known == 0)
        return -ENOTTY;
    if (is_control_request(known))
        return -EINVAL;  // no controls
    // Switching on the number is enough here: known_request has already confirmed type and size,
    // and direction is meant to be ignored.
    switch (request_nr(request)) {
        case _IOC_NR(VIDIOC_QUERYCAP):
            return querycap(static_cast<v4l2_capability *>(arg));
        case _IOC_NR(VIDIOC_ENUM_FMT):
            return enum_fmt(h, static_cast<v4l2_fmtdesc *>(arg));
        case _IOC_NR(VIDIOC_G_FMT):
        case _IOC_NR(VIDIOC_S_FMT):
        case _IOC_NR(VIDIOC_TRY_FMT):
            return vidioc_g_fmt(h, static_cast<v4l2_format *>(arg));
        case _IOC_NR(VIDIOC_REQBUFS):
            return reqbufs_locked(d, static_cast<v4l2_requestbuffers *>(arg));
        case _IOC_NR(VIDIOC_QUERYBUF):
            return querybuf_locked(d, static_cast<v4l2_buffer *>(arg));
        case _IOC_NR(VIDIOC_QBUF):
            return qbuf_locked(d, static_cast<v4l2_buffer *>(arg));
        case _IOC_NR(VIDIOC_STREAMON):
            return streamon_locked(d, static_cast<const int *>(arg));
        case _IOC_NR(VIDIOC_STREAMOFF):
            return streamoff_locked(d, static_cast<const int *>(arg));
        case _IOC_NR(VIDIOC_G_PARM):
        case _IOC_NR(VIDIOC_S_PARM):
            return get_parm(h, static_cast<v4l2_streamparm *>(arg));
        case _IOC_NR(VIDIOC_ENUMINPUT):
            return enum_input(static_cast<v4l2_input *>(arg));
        case _IOC_NR(VIDIOC_G_INPUT):
            if (arg == nullptr)
                return -EFAULT;
            *static_cast<int *>(arg) = 0;
            return 0;
        case _IOC_NR(VIDIOC_S_INPUT):
            if (arg == nullptr)
                return -EFAULT;
            return *static_cast<const int *>(arg) == 0 ? 0 : -EINVAL;
        case _IOC_NR(VIDIOC_G_PRIORITY):
            if (arg == nullptr)
                return -EFAULT;
            *static_cast<uint32_t *>(arg) = h->priority;
            return 0;
        case _IOC_NR(VIDIOC_S_PRIORITY): {
            if (arg == nullptr)
                return -EFAULT;
            const uint32_t p = *static_cast<const uint32_t *>(arg);
            // Priorities 0 to 3 are accepted. The value is unsigned, so -1 arrives as 0xffffffff
            // and is refused, leaving the stored priority unchanged.
            if (p > 3)
                return -EINVAL;
            h->priority = p;
            return 0;
        }
        case _IOC_NR(VIDIOC_ENUM_FRAMESIZES):
            return enum_framesizes(h, static_cast<v4l2_frmsizeenum *>(arg));
        case _IOC_NR(VIDIOC_ENUM_FRAMEINTERVALS):
            return enum_frameintervals(h, static_cast<v4l2_frmivalenum *>(arg));
        // VIDIOC_DQBUF is a known request but has no case, because answer_request diverts it
        // before the lock is taken.
        default:
            return -ENOTTY;
    }
}

namespace {

// Room for the argument of every known request.
union request_argument {
    v4l2_format format;
    v4l2_streamparm parm;
    v4l2_buffer buffer;
    v4l2_query_ext_ctrl query_ext_ctrl;
    // Sets the minimum size of the union; the structures beside it provide the alignment.
    unsigned char bytes[256];
};
constexpr bool fits_argument(uint32_t code) {
    return _IOC_SIZE(code) <= sizeof(request_argument);
}
// device_ioctl copies _IOC_SIZE bytes into the union without a run-time check, so adding a request
// with a larger argument must fail the build.
static_assert([] {
    for (uint32_t code : kKnownRequests)
        if (!fits_argument(code))
            return false;
    return true;
}());

int answer_request(int fd, device_slot *d, uint32_t generation, uint32_t request, void *arg) {
    // The dequeue may wait, so it takes the device lock itself.
    if (known_request(request) == VIDIOC_DQBUF)
        return vidioc_dqbuf(fd, d, generation, static_cast<v4l2_buffer *>(arg));
    // The lookup ended before this lock was taken, so the slot may meanwhile hold another record.
    // The generation is compared under the lock, and a mismatch is EBADF.
    scoped_lock guard(d->lock);
    return holds_record(*d, generation) ? intercept_ioctl_locked(*d, request, arg) : -EBADF;
}

}  // namespace

int device_ioctl(int fd, uint32_t request, void *arg, int *handled) {
    *handled = 0;
    uint32_t generation;
    device_slot *d = lookup_device(fd, &generation);
    if (d == nullptr)
        return -1;
    *handled = 1;
    // The answer works on a copy of the argument, copied in before and out
    // after, with no lock held and as the kernel copies: a bad address is
    // EFAULT, not a fault with a device locked. What is copied follows the
    // known request's own direction and size, whatever the caller's code
    // says about direction.
    const uint32_t known = known_request(request);
    const size_t size = _IOC_SIZE(known);
    if (known == VIDIOC_REQBUFS)
        own_connection_if_inherited(fd);
    request_argument local;
    int result;
    // A null argument is passed on as it is, so the usual order of checks picks the error: ENOTTY
    // for an unknown request, EINVAL for a control, EFAULT from a handler such as querycap.
    if (known == 0 || arg == nullptr) {
        result = answer_request(fd, d, generation, request, arg);
    } else if ((_IOC_DIR(known) & _IOC_WRITE) && !copy_from_caller(&local, arg, size)) {
        // Controls do not exist here whatever the pointer, so a bad address still yields EINVAL
        // for them.
        result = is_control_request(known) ? -EINVAL : -EFAULT;
    } else {
        // A request that only reads, such as VIDIOC_G_INPUT, brings no input. Zeroing keeps
        // leftover stack bytes from reaching the caller in fields the handler does not set.
        if (!(_IOC_DIR(known) & _IOC_WRITE))
            memset(&local, 0, size);
        result = answer_request(fd, d, generation, request, &local);
        // Copying out happens on success only, so a failed request leaves the caller's structure
        // untouched. VIDIOC_STREAMON has no read direction and is not copied back.
        if (result >= 0 && (_IOC_DIR(known) & _IOC_READ) && !copy_to_caller(arg, &local, size))
            result = -EFAULT;
    }
    // errno is set here only, with no lock held: 0 after every success.
    if (result < 0) {
        errno = -result;
        return -1;
    }
    errno = 0;
    return result;
}

}  // namespace owc
