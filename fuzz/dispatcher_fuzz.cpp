// SPDX-License-Identifier: LGPL-2.1-or-later
// The request dispatcher over arbitrary codes and argument bytes, on a
// device opened through the open path against our own frame source. Each
// argument is a buffer of exactly the size its code names, so that the
// address sanitizer catches any access beyond what the caller passed, or an
// address no application could use.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/core.h"
#include "devices/devices.h"
#include "routing.h"
#include "fuzz_input.h"
#include "ondrave/source.h"
#include "v4l2/v4l2_device.h"

namespace {

// Codes to start from; the input may then flip their direction and size
// fields, or give a code of its own.
constexpr unsigned long kCodes[] = {
    VIDIOC_QUERYCAP,
    VIDIOC_ENUM_FMT,
    VIDIOC_G_FMT,
    VIDIOC_S_FMT,
    VIDIOC_TRY_FMT,
    VIDIOC_REQBUFS,
    VIDIOC_QUERYBUF,
    VIDIOC_QBUF,
    VIDIOC_DQBUF,
    VIDIOC_STREAMON,
    VIDIOC_STREAMOFF,
    VIDIOC_G_PARM,
    VIDIOC_S_PARM,
    VIDIOC_ENUMINPUT,
    VIDIOC_G_CTRL,
    VIDIOC_QUERYCTRL,
    VIDIOC_G_INPUT,
    VIDIOC_S_INPUT,
    VIDIOC_G_PRIORITY,
    VIDIOC_S_PRIORITY,
    VIDIOC_ENUM_FRAMESIZES,
    VIDIOC_ENUM_FRAMEINTERVALS,
    VIDIOC_CREATE_BUFS,
    VIDIOC_EXPBUF,
    VIDIOC_G_SELECTION,
    TCGETS,
    FIONREAD,
};

owc_source *source = nullptr;
int device = -1;
char socket_dir[] = "/tmp/owc-fuzz-XXXXXX";

void remove_source() {
    owc_source_destroy(source);
    rmdir(socket_dir);
}

void publish_frame() {
    uint32_t capacity = 0;
    uint8_t *slot = owc_source_begin(source, &capacity, nullptr);
    memset(slot, 0x5a, capacity);
    owc_source_commit(source, capacity, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (mkdtemp(socket_dir) == nullptr)
        abort();
    owc_source_params p;
    owc_source_params_init(&p);
    p.width = 64;
    p.height = 32;
    p.pixelformat = V4L2_PIX_FMT_YUYV;
    p.n_slots = 2;
    p.device = 0;
    p.socket_dir = socket_dir;
    char error[OWC_SOURCE_ERROR_MAX];
    source = owc_source_create(&p, error, sizeof error);
    if (source == nullptr) {
        fprintf(stderr, "frame source: %s\n", error);
        abort();
    }
    atexit(remove_source);
    snprintf(owc::g_socket_path, sizeof owc::g_socket_path, "%s", owc_source_socket_path(source));
    device = owc::route_open(owc::g_device_path, O_RDWR | O_NONBLOCK);
    if (device < 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    owc_fuzz::input in(data, size);
    const uint32_t requests = in.u8() % 8 + 1;
    for (uint32_t r = 0; r < requests; ++r) {
        const uint8_t how = in.u8();
        unsigned long code = kCodes[in.u8() % (sizeof kCodes / sizeof kCodes[0])];
        if (how & 1)
            code = (code & ~((unsigned long)_IOC_DIRMASK << _IOC_DIRSHIFT)) |
                   ((unsigned long)(how >> 1 & 3) << _IOC_DIRSHIFT);
        if (how & 8)
            code = (code & ~((unsigned long)_IOC_SIZEMASK << _IOC_SIZESHIFT)) |
                   ((unsigned long)(in.u32() & _IOC_SIZEMASK) << _IOC_SIZESHIFT);
        if (how & 16)
            code = in.u32();
        if (how & 32)
            publish_frame();
        const size_t arg_size = _IOC_SIZE(code);
        void *arg = nullptr;
        if (!(how & 64) || arg_size == 0) {
            arg = malloc(arg_size == 0 ? 1 : arg_size);
            in.bytes(arg, arg_size);
        }
        // An address the application cannot use: answered EFAULT, never a fault.
        void *bad = reinterpret_cast<void *>(how & 2 ? 0xffff800000000000ull : 8ull);
        int handled = 0;
        owc::device_ioctl(device, code, (how & 128) && arg != nullptr ? bad : arg, &handled);
        if (!handled)
            abort();  // the device is always the library's
        free(arg);
    }
    // Back to a fresh device for the next input.
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int handled = 0;
    owc::device_ioctl(device, VIDIOC_STREAMOFF, &type, &handled);
    v4l2_requestbuffers none{};
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    owc::device_ioctl(device, VIDIOC_REQBUFS, &none, &handled);
    uint32_t priority = 2;
    owc::device_ioctl(device, VIDIOC_S_PRIORITY, &priority, &handled);
    return 0;
}
