// SPDX-License-Identifier: LGPL-2.1-or-later
// The V4L2 request set of the emulated device, as an application meets it:
// plain ioctl() on /dev/video0 opened in this (preloaded) process.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "raw_source.h"

namespace {

// The configuration of the default in-process source.
constexpr uint32_t kWidth = 64, kHeight = 32;
// The default source is expected to offer this one pixel format. Rows asking for another, such as
// MJPEG, expect either a reply rewritten to YUYV or EINVAL.
constexpr uint32_t kYUYV = V4L2_PIX_FMT_YUYV;
// YUYV stores two bytes per pixel, so a frame is 64 * 32 * 2 = 4096 bytes. The last test also
// expects this number as the byte count of a dequeued buffer.
constexpr uint32_t kSizeImage = kWidth * kHeight * 2;

// Room for any request's argument; prefilled so that untouched bytes show.
union any_arg {
    v4l2_capability cap;
    v4l2_fmtdesc fmtdesc;
    v4l2_format fmt;
    v4l2_streamparm parm;
    v4l2_input input;
    v4l2_queryctrl queryctrl;
    v4l2_control ctrl;
    v4l2_frmsizeenum frmsize;
    v4l2_frmivalenum frmival;
    int i;
    uint32_t u;
    // Larger than each struct above, so some bytes always lie behind the record a request fills.
    // All members start at offset 0, so bytes[sizeof a.cap] is the first byte past a
    // v4l2_capability and shows a write that runs too far.
    unsigned char bytes[256];
};
// Nonzero, so a field that reads 0 afterwards was really written, while one left alone keeps the
// pattern. An untouched uint32_t reads 0xA5A5A5A5, the value some rows compare with.
constexpr unsigned char kFill = 0xA5;

// One row of the request table. The prepare function has two jobs: it fills in the argument, and
// its mere presence decides whether an argument is passed at all. A row that needs a buffer but no
// setup must therefore use no_op, not nullptr. The check function runs only when err is 0, because
// refused requests are compared byte by byte instead.
struct ioctl_case {
    const char *name;
    unsigned long request;
    std::function<void(any_arg &)> prepare;  // null: the argument is a null pointer
    int err;                                 // 0: success expected
    std::function<void(const any_arg &)> check = nullptr;
};

// googletest appends this to the test name, as in Rows/RequestTable.AnswersOrRefuses/QueryCap. Row
// names must therefore be unique and hold only letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<ioctl_case> &info) {
    return info.param.name;
}
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ioctl_case. Without it a failing row would be printed as a dump of its raw bytes.
void PrintTo(const ioctl_case &c, std::ostream *os) {
    *os << c.name;
}

// True when all n bytes still hold the fill, and also for n == 0. A write that happens to store
// 0xA5 goes unnoticed.
bool all_fill(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != kFill)
            return false;
    return true;
}

// An empty function is still a non-null std::function, so the row passes a real buffer that holds
// nothing but the fill.
void no_op(any_arg &) {}

// Rows do not depend on their order: each runs with its own frame source and descriptor, so a
// priority or format set by one is not seen by the next. In the type fields, 1 is the capture type
// the device accepts, while 2 (output) and 9 (multiplanar capture) are expected to be refused with
// EINVAL.
const ioctl_case kCases[] = {
    // nr 0
    {"QueryCap", VIDIOC_QUERYCAP, no_op, 0,
     [](const any_arg &a) {
         EXPECT_STREQ((const char *)a.cap.driver, "ondrave");
         EXPECT_STREQ((const char *)a.cap.card, "Ondrave Virtual Camera");
         EXPECT_STREQ((const char *)a.cap.bus_info, "platform:ondrave-webcam");
         EXPECT_EQ(a.cap.version, 0x00060100u);
         EXPECT_EQ(a.cap.device_caps, 0x05000001u);
         // The same bits as device_caps plus bit 31: 0x80000000 | 0x05000001. In V4L2 that top bit
         // tells the application that device_caps is filled in, so the two values have to change
         // together.
         EXPECT_EQ(a.cap.capabilities, 0x85000001u);
         // The last byte of the 16-byte field, far behind the end of the string. Zero here means
         // the tail was cleared as well, not just terminated.
         EXPECT_EQ(a.cap.driver[15], 0);
         for (uint32_t r : a.cap.reserved)
             EXPECT_EQ(r, 0u);  // the whole record is cleared first
         // v4l2_capability takes 104 bytes, so the remaining 152 of the 256 must still hold the
         // fill.
         EXPECT_TRUE(all_fill(a.bytes + sizeof a.cap, sizeof a - sizeof a.cap));
     }},
    {"QueryCapNull", VIDIOC_QUERYCAP, nullptr, EFAULT},
    // A known number with another size is another request, unknown here: the
    // whole record must not be written past the caller's few bytes.
    {"QueryCapOddSizeField", _IOC(_IOC_READ, 'V', 0, 12), no_op, ENOTTY},
    {"ZeroSizedNr0", _IOC(_IOC_NONE, 'V', 0, 0), no_op, ENOTTY},
    {"GFmtSize8", _IOC(_IOC_READ | _IOC_WRITE, 'V', _IOC_NR(VIDIOC_G_FMT), 8), [](any_arg &a) { a.fmt.type = 1; },
     ENOTTY},
    {"DqbufSize8", _IOC(_IOC_READ | _IOC_WRITE, 'V', _IOC_NR(VIDIOC_DQBUF), 8), no_op, ENOTTY},
    // The direction bits may differ, as in the historical write-only S_PARM.
    {"SParmOld", _IOW('V', _IOC_NR(VIDIOC_S_PARM), v4l2_streamparm), [](any_arg &a) { a.parm.type = 1; }, 0,
     [](const any_arg &a) { EXPECT_EQ(a.parm.parm.capture.readbuffers, 2u); }},
    // nr 2
    {"EnumFmt", VIDIOC_ENUM_FMT, [](any_arg &a) { a.fmtdesc.index = 0, a.fmtdesc.type = 1; }, 0,
     [](const any_arg &a) {
         EXPECT_EQ(a.fmtdesc.pixelformat, kYUYV);
         EXPECT_EQ(a.fmtdesc.flags, 0u);
         EXPECT_STREQ((const char *)a.fmtdesc.description, "YUYV 4:2:2");
         EXPECT_EQ(a.fmtdesc.description[31], kFill);  // its last byte is not written
         EXPECT_EQ(a.fmtdesc.mbus_code, 0xA5A5A5A5u);  // nor are the other fields
     }},
    {"EnumFmtIndex1", VIDIOC_ENUM_FMT, [](any_arg &a) { a.fmtdesc.index = 1, a.fmtdesc.type = 1; }, EINVAL},
    {"EnumFmtMultiplanar", VIDIOC_ENUM_FMT, [](any_arg &a) { a.fmtdesc.index = 0, a.fmtdesc.type = 9; }, EINVAL},
    {"EnumFmtNull", VIDIOC_ENUM_FMT, nullptr, EFAULT},
    // nr 4, 5, 64
    {"GFmt", VIDIOC_G_FMT, [](any_arg &a) { a.fmt.type = 1; }, 0,
     [](const any_arg &a) {
         // The buffer held 0xA5 everywhere except in type, so the zeros expected below must have
         // been stored by the request. A field the library forgot would read 0xA5A5A5A5.
         const v4l2_pix_format &p = a.fmt.fmt.pix;
         EXPECT_EQ(p.width, kWidth);
         EXPECT_EQ(p.height, kHeight);
         EXPECT_EQ(p.pixelformat, kYUYV);
         EXPECT_EQ(p.field, (uint32_t)V4L2_FIELD_NONE);
         // Two bytes for each of 64 pixels, 128 in all, with no padding at the end of a line.
         EXPECT_EQ(p.bytesperline, kWidth * 2);
         EXPECT_EQ(p.sizeimage, kSizeImage);
         EXPECT_EQ(p.colorspace, (uint32_t)V4L2_COLORSPACE_SMPTE170M);
         EXPECT_EQ(p.priv, 0u);
         EXPECT_EQ(p.flags, 0u);
         EXPECT_EQ(p.ycbcr_enc, 0u);
         EXPECT_EQ(p.quantization, 0u);
         EXPECT_EQ(p.xfer_func, 0u);
     }},
    {"GFmtOutputType", VIDIOC_G_FMT, [](any_arg &a) { a.fmt.type = 2; }, EINVAL},
    {"GFmtNull", VIDIOC_G_FMT, nullptr, EFAULT},
    {"SFmtIgnoredAndOverwritten", VIDIOC_S_FMT,
     [](any_arg &a) {
         // A format the device does not have is no error: the call succeeds and the reply replaces
         // 1920x1080 MJPEG with the 64x32 YUYV that is really delivered. Applications have to read
         // the struct back after S_FMT.
         a.fmt.type = 1;
         a.fmt.fmt.pix.width = 1920, a.fmt.fmt.pix.height = 1080;
         a.fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
     },
     0,
     [](const any_arg &a) {
         EXPECT_EQ(a.fmt.fmt.pix.width, kWidth);
         EXPECT_EQ(a.fmt.fmt.pix.height, kHeight);
         EXPECT_EQ(a.fmt.fmt.pix.pixelformat, kYUYV);
         EXPECT_EQ(a.fmt.fmt.pix.sizeimage, kSizeImage);
     }},
    {"SFmtCaptureMplane", VIDIOC_S_FMT, [](any_arg &a) { a.fmt.type = 9; }, EINVAL},
    {"SFmtNull", VIDIOC_S_FMT, nullptr, EFAULT},
    {"TryFmt", VIDIOC_TRY_FMT, [](any_arg &a) { a.fmt.type = 1, a.fmt.fmt.pix.width = 2; }, 0,
     [](const any_arg &a) { EXPECT_EQ(a.fmt.fmt.pix.width, kWidth); }},
    {"TryFmtOutputType", VIDIOC_TRY_FMT, [](any_arg &a) { a.fmt.type = 2; }, EINVAL},
    {"TryFmtNull", VIDIOC_TRY_FMT, nullptr, EFAULT},
    // nr 21, 22
    {"GParm", VIDIOC_G_PARM, [](any_arg &a) { a.parm.type = 1; }, 0,
     [](const any_arg &a) {
         const v4l2_captureparm &c = a.parm.parm.capture;
         EXPECT_EQ(c.capability, (uint32_t)V4L2_CAP_TIMEPERFRAME);
         EXPECT_EQ(c.timeperframe.numerator, 1u);
         EXPECT_EQ(c.timeperframe.denominator, 30u);
         EXPECT_EQ(c.readbuffers, 2u);
         EXPECT_EQ(c.capturemode, 0u);
         EXPECT_EQ(c.extendedmode, 0u);
         EXPECT_EQ(c.reserved[3], 0u);
         // Only the 40 bytes of the capture part are written.
         const size_t end = offsetof(v4l2_streamparm, parm) + sizeof(v4l2_captureparm);
         // The record is 204 bytes: 4 for the type and a 200-byte union. The capture part ends at
         // 4 + 40 = 44, so the last 160 bytes must be untouched.
         EXPECT_TRUE(all_fill(a.bytes + end, sizeof(v4l2_streamparm) - end));
     }},
    {"GParmOutputType", VIDIOC_G_PARM, [](any_arg &a) { a.parm.type = 2; }, EINVAL},
    {"GParmNull", VIDIOC_G_PARM, nullptr, EFAULT},
    {"SParmIgnoredAndOverwritten", VIDIOC_S_PARM,
     [](any_arg &a) {
         // Asks for 5 frames per second and 9 buffers. The request succeeds, yet the reply carries
         // the fixed 1/30 second and 2 buffers, just as S_FMT does with sizes.
         a.parm.type = 1;
         a.parm.parm.capture.timeperframe = {1, 5};
         a.parm.parm.capture.readbuffers = 9;
     },
     0,
     [](const any_arg &a) {
         EXPECT_EQ(a.parm.parm.capture.timeperframe.numerator, 1u);
         EXPECT_EQ(a.parm.parm.capture.timeperframe.denominator, 30u);
         EXPECT_EQ(a.parm.parm.capture.readbuffers, 2u);
     }},
    {"SParmOutputType", VIDIOC_S_PARM, [](any_arg &a) { a.parm.type = 2; }, EINVAL},
    {"SParmNull", VIDIOC_S_PARM, nullptr, EFAULT},
    // nr 26
    {"EnumInput", VIDIOC_ENUMINPUT, [](any_arg &a) { a.input.index = 0; }, 0,
     [](const any_arg &a) {
         EXPECT_EQ(a.input.index, 0u);
         EXPECT_STREQ((const char *)a.input.name, "Camera");
         EXPECT_EQ(a.input.type, (uint32_t)V4L2_INPUT_TYPE_CAMERA);
         EXPECT_EQ(a.input.audioset, 0u);
         EXPECT_EQ(a.input.tuner, 0u);
         EXPECT_EQ(a.input.std, 0u);
         EXPECT_EQ(a.input.status, 0u);
         EXPECT_EQ(a.input.capabilities, 0u);
         // The last reserved word; since the buffer was prefilled, zero shows that the record is
         // cleared up to its end.
         EXPECT_EQ(a.input.reserved[2], 0u);
     }},
    {"EnumInputIndex1", VIDIOC_ENUMINPUT, [](any_arg &a) { a.input.index = 1; }, EINVAL},
    {"EnumInputNull", VIDIOC_ENUMINPUT, nullptr, EFAULT},
    // Controls: there are none, whatever the argument.
    {"QueryCtrlValid", VIDIOC_QUERYCTRL, [](any_arg &a) { a.queryctrl.id = V4L2_CID_BRIGHTNESS; }, EINVAL},
    {"GCtrlNull", VIDIOC_G_CTRL, nullptr, EINVAL},
    {"SCtrl", VIDIOC_S_CTRL, [](any_arg &a) { a.ctrl.id = V4L2_CID_BRIGHTNESS; }, EINVAL},
    {"QueryMenuNull", VIDIOC_QUERYMENU, nullptr, EINVAL},
    {"GExtCtrlsNull", VIDIOC_G_EXT_CTRLS, nullptr, EINVAL},
    {"SExtCtrlsNull", VIDIOC_S_EXT_CTRLS, nullptr, EINVAL},
    {"TryExtCtrlsNull", VIDIOC_TRY_EXT_CTRLS, nullptr, EINVAL},
    {"QueryExtCtrlNull", VIDIOC_QUERY_EXT_CTRL, nullptr, EINVAL},
    // nr 38, 39
    {"GInput", VIDIOC_G_INPUT, no_op, 0, [](const any_arg &a) { EXPECT_EQ(a.i, 0); }},
    {"GInputNull", VIDIOC_G_INPUT, nullptr, EFAULT},
    {"SInput0", VIDIOC_S_INPUT, [](any_arg &a) { a.i = 0; }, 0},
    {"SInput1", VIDIOC_S_INPUT, [](any_arg &a) { a.i = 1; }, EINVAL},
    {"SInputNull", VIDIOC_S_INPUT, nullptr, EFAULT},
    // nr 67, 68
    {"GPriority", VIDIOC_G_PRIORITY, no_op, 0, [](const any_arg &a) { EXPECT_EQ(a.u, 2u); }},
    {"GPriorityNull", VIDIOC_G_PRIORITY, nullptr, EFAULT},
    {"SPriority3", VIDIOC_S_PRIORITY, [](any_arg &a) { a.u = 3; }, 0},
    {"SPriority4", VIDIOC_S_PRIORITY, [](any_arg &a) { a.u = 4; }, EINVAL},
    {"SPriorityNull", VIDIOC_S_PRIORITY, nullptr, EFAULT},
    // nr 74
    {"EnumFrameSizes", VIDIOC_ENUM_FRAMESIZES, [](any_arg &a) { a.frmsize.index = 0, a.frmsize.pixel_format = kYUYV; },
     0,
     [](const any_arg &a) {
         EXPECT_EQ(a.frmsize.type, (uint32_t)V4L2_FRMSIZE_TYPE_DISCRETE);
         EXPECT_EQ(a.frmsize.discrete.width, kWidth);
         EXPECT_EQ(a.frmsize.discrete.height, kHeight);
         EXPECT_EQ(a.frmsize.reserved[0], 0xA5A5A5A5u);  // not written
     }},
    {"EnumFrameSizesIndex1", VIDIOC_ENUM_FRAMESIZES,
     [](any_arg &a) { a.frmsize.index = 1, a.frmsize.pixel_format = kYUYV; }, EINVAL},
    {"EnumFrameSizesOtherFormat", VIDIOC_ENUM_FRAMESIZES,
     [](any_arg &a) { a.frmsize.index = 0, a.frmsize.pixel_format = V4L2_PIX_FMT_NV12; }, EINVAL},
    {"EnumFrameSizesNull", VIDIOC_ENUM_FRAMESIZES, nullptr, EFAULT},
    // nr 75
    {"EnumFrameIntervals", VIDIOC_ENUM_FRAMEINTERVALS,
     [](any_arg &a) {
         // A match needs index 0 and the exact format, width and height. The refused rows that
         // follow change one of these at a time, so a failure points at the comparison that broke.
         a.frmival.index = 0, a.frmival.pixel_format = kYUYV;
         a.frmival.width = kWidth, a.frmival.height = kHeight;
     },
     0,
     [](const any_arg &a) {
         EXPECT_EQ(a.frmival.type, (uint32_t)V4L2_FRMIVAL_TYPE_DISCRETE);
         EXPECT_EQ(a.frmival.discrete.numerator, 1u);
         EXPECT_EQ(a.frmival.discrete.denominator, 30u);
         EXPECT_EQ(a.frmival.reserved[1], 0xA5A5A5A5u);
     }},
    {"EnumFrameIntervalsIndex1", VIDIOC_ENUM_FRAMEINTERVALS,
     [](any_arg &a) {
         a.frmival.index = 1, a.frmival.pixel_format = kYUYV;
         a.frmival.width = kWidth, a.frmival.height = kHeight;
     },
     EINVAL},
    {"EnumFrameIntervalsOtherFormat", VIDIOC_ENUM_FRAMEINTERVALS,
     [](any_arg &a) {
         a.frmival.index = 0, a.frmival.pixel_format = V4L2_PIX_FMT_MJPEG;
         a.frmival.width = kWidth, a.frmival.height = kHeight;
     },
     EINVAL},
    {"EnumFrameIntervalsWiderBy1", VIDIOC_ENUM_FRAMEINTERVALS,
     [](any_arg &a) {
         a.frmival.index = 0, a.frmival.pixel_format = kYUYV;
         // 65 instead of 64: the size is compared for equality and is neither rounded nor treated
         // as an upper limit.
         a.frmival.width = kWidth + 1, a.frmival.height = kHeight;
     },
     EINVAL},
    {"EnumFrameIntervalsTallerBy1", VIDIOC_ENUM_FRAMEINTERVALS,
     [](any_arg &a) {
         a.frmival.index = 0, a.frmival.pixel_format = kYUYV;
         a.frmival.width = kWidth, a.frmival.height = kHeight + 1;
     },
     EINVAL},
    {"EnumFrameIntervalsNull", VIDIOC_ENUM_FRAMEINTERVALS, nullptr, EFAULT},
    // Streaming switches refuse a null argument with EINVAL, not EFAULT.
    {"StreamOnNull", VIDIOC_STREAMON, nullptr, EINVAL},
    {"StreamOffNull", VIDIOC_STREAMOFF, nullptr, EINVAL},
    {"StreamOnOutputType", VIDIOC_STREAMON, [](any_arg &a) { a.i = 2; }, EINVAL},
    // Requests the device does not support, and the dequeue before streaming.
    {"LogStatusUnsupported", VIDIOC_LOG_STATUS, no_op, ENOTTY},
    {"GStdUnsupported", VIDIOC_G_STD, no_op, ENOTTY},
    {"CreateBufsUnsupported", VIDIOC_CREATE_BUFS, no_op, ENOTTY},
    {"DqbufNotStreaming", VIDIOC_DQBUF, no_op, EINVAL},
    // Non-V4L2 requests on the device are the library's too, and refused.
    {"TerminalRequest", TCGETS, no_op, ENOTTY},
    {"Fionbio", FIONBIO, [](any_arg &a) { a.i = 1; }, ENOTTY},
    {"Fionread", FIONREAD, no_op, ENOTTY},
};

// googletest builds a new fixture for each row. The source is a member, so it exists before SetUp
// opens the device and is destroyed only after TearDown has closed the descriptor. Keep that
// order, because the open needs a running source.
class RequestTable : public testing::TestWithParam<ioctl_case> {
protected:
    void SetUp() override {
        fd_ = open("/dev/video0", O_RDWR);
        // A fatal failure in SetUp makes googletest skip the test body, so no row runs its request
        // on descriptor -1.
        ASSERT_GE(fd_, 0) << strerror(errno);
    }
    void TearDown() override {
        if (fd_ >= 0)
            close(fd_);
    }
    owc_test::frame_source source_;
    int fd_ = -1;
};

TEST_P(RequestTable, AnswersOrRefuses) {
    const ioctl_case &c = GetParam();
    any_arg arg;
    // The fill has to come before prepare, which then overwrites just the fields its row cares
    // about.
    memset(&arg, kFill, sizeof arg);
    if (c.prepare)
        c.prepare(arg);
    // Taken after prepare, so it is exactly what the request receives. It serves the comparison
    // for refused requests below.
    any_arg before = arg;
    // An arbitrary marker that neither outcome expects. If the library left errno alone, a
    // successful request would show 4321 instead of 0.
    errno = 4321;
    const int r = ioctl(fd_, c.request, c.prepare ? &arg : nullptr);
    // Saved at once, since the assertions and strerror that follow may change errno themselves.
    const int e = errno;
    if (c.err == 0) {
        ASSERT_EQ(r, 0) << strerror(e);
        EXPECT_EQ(e, 0) << "errno is cleared by a successful request";
        if (c.check)
            c.check(arg);
    } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(e, c.err) << "got " << strerror(e);
        // For the null rows this holds trivially, because arg was never passed. For the others it
        // catches a partial write before the refusal, for instance a record cleared before its
        // index is checked.
        EXPECT_EQ(memcmp(&arg, &before, sizeof arg), 0) << "a refused request writes nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RequestTable, testing::ValuesIn(kCases), case_name);

// ---- configurations our publisher cannot be told to send ----------------

struct format_case {
    // The fourcc goes into the source's configuration; the other values are what the device must
    // derive from it.
    const char *name;
    uint32_t fourcc;
    uint32_t flags;
    const char *description;
    uint32_t colorspace;
};

// The two JPEG formats are the ones expected to be flagged as compressed and to have the JPEG
// colorspace. RGB24 covers a format without a description of its own: it is still offered, under
// the plain name "Video".
const format_case kFormats[] = {
    {"Mjpg", V4L2_PIX_FMT_MJPEG, V4L2_FMT_FLAG_COMPRESSED, "Motion-JPEG", V4L2_COLORSPACE_JPEG},
    {"Jpeg", V4L2_PIX_FMT_JPEG, V4L2_FMT_FLAG_COMPRESSED, "JFIF JPEG", V4L2_COLORSPACE_JPEG},
    {"Yuyv", V4L2_PIX_FMT_YUYV, 0, "YUYV 4:2:2", V4L2_COLORSPACE_SMPTE170M},
    {"Nv12", V4L2_PIX_FMT_NV12, 0, "Y/UV 4:2:0", V4L2_COLORSPACE_SMPTE170M},
    {"Yu12", V4L2_PIX_FMT_YUV420, 0, "Planar YUV 4:2:0", V4L2_COLORSPACE_SMPTE170M},
    {"UnlistedRgb3", V4L2_PIX_FMT_RGB24, 0, "Video", V4L2_COLORSPACE_SMPTE170M},
};

void PrintTo(const format_case &c, std::ostream *os) {
    *os << c.name;
}

// The fixture is empty because the source depends on the parameter and is built in the test body.
// These runs are listed under Fourccs/Formats, which keeps them apart from the plain Formats test
// further down.
class Formats : public testing::TestWithParam<format_case> {};

TEST_P(Formats, DescriptionFlagsAndColorspace) {
    const format_case &f = GetParam();
    owc_test::raw_config rc;
    rc.pixelformat = f.fourcc;
    // Built from rc as it stands here, so the format must be set first. It also has to exist
    // before the open below.
    owc_test::raw_source source(rc);
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);

    v4l2_fmtdesc d{};
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd, VIDIOC_ENUM_FMT, &d), 0) << strerror(errno);
    EXPECT_EQ(d.pixelformat, f.fourcc);
    EXPECT_EQ(d.flags, f.flags);
    EXPECT_STREQ((const char *)d.description, f.description);

    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd, VIDIOC_G_FMT, &fmt), 0);
    EXPECT_EQ(fmt.fmt.pix.pixelformat, f.fourcc);
    EXPECT_EQ(fmt.fmt.pix.colorspace, f.colorspace);

    // The one frame size is offered for the configured format only.
    v4l2_frmsizeenum s{};
    s.pixel_format = f.fourcc;
    EXPECT_EQ(ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s), 0);
    // Picks any format other than the configured one: NV12 when the source sends YUYV, YUYV in all
    // other rows. A fixed choice would collide with the row that configures it.
    s.pixel_format = f.fourcc == V4L2_PIX_FMT_YUYV ? V4L2_PIX_FMT_NV12 : V4L2_PIX_FMT_YUYV;
    EXPECT_EQ(ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s), -1);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Fourccs, Formats, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<format_case> &i) { return std::string(i.param.name); });

struct sizeimage_case {
    const char *name;
    uint32_t slot_size;
    uint32_t sizeimage;
    uint32_t reported;
};

// A configured sizeimage of 0 means the slot size is reported, so 4096 and 0 give 4096. A nonzero
// value is reported as it is, even when it is smaller than the slot: 4096 and 1000 give 1000.
const sizeimage_case kSizeImages[] = {
    {"ZeroReportsSlotSize", 4096, 0, 4096},
    {"SetReportsItself", 4096, 1000, 1000},
    {"EqualToSlot", 8192, 8192, 8192},
};

void PrintTo(const sizeimage_case &c, std::ostream *os) {
    *os << c.name;
}

class SizeImage : public testing::TestWithParam<sizeimage_case> {};

TEST_P(SizeImage, GFmtAndTryFmtReportIt) {
    const sizeimage_case &c = GetParam();
    owc_test::raw_config rc;
    rc.slot_size = c.slot_size;
    rc.sizeimage = c.sizeimage;
    // An odd number, which two bytes per pixel can never give, so a reply of 77 must have been
    // copied from the configuration and not computed from the width.
    rc.bytesperline = 77;
    owc_test::raw_source source(rc);
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    // G_FMT, TRY_FMT and S_FMT must give the same answer, since the caller cannot change the
    // format with any of them.
    for (unsigned long request : {VIDIOC_G_FMT, VIDIOC_TRY_FMT, VIDIOC_S_FMT}) {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Differs from every expected size, so a request that merely returns the caller's value
        // fails.
        fmt.fmt.pix.sizeimage = 123;
        ASSERT_EQ(ioctl(fd, request, &fmt), 0);
        EXPECT_EQ(fmt.fmt.pix.sizeimage, c.reported);
        EXPECT_EQ(fmt.fmt.pix.bytesperline, 77u) << "bytesperline comes from the configuration as sent";
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Configs, SizeImage, testing::ValuesIn(kSizeImages),
                         [](const testing::TestParamInfo<sizeimage_case> &i) { return std::string(i.param.name); });

TEST(FrameRate, FractionalRateIsInvertedEverywhere) {
    owc_test::raw_config rc;
    // The source is configured in frames per second, while V4L2 reports seconds per frame.
    // 30000/1001, about 29.97 frames per second, must come back as 1001/30000, unrounded and with
    // the two parts swapped.
    rc.fps_num = 30000;
    rc.fps_den = 1001;
    owc_test::raw_source source(rc);
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd, VIDIOC_G_PARM, &parm), 0);
    EXPECT_EQ(parm.parm.capture.timeperframe.numerator, 1001u);
    EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 30000u);
    v4l2_frmivalenum iv{};
    // Format and size are taken from the configuration because the interval is offered for an
    // exact match only.
    iv.pixel_format = rc.pixelformat;
    iv.width = rc.width;
    iv.height = rc.height;
    ASSERT_EQ(ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv), 0);
    EXPECT_EQ(iv.discrete.numerator, 1001u);
    EXPECT_EQ(iv.discrete.denominator, 30000u);
    close(fd);
}

// ---- state across requests and descriptors --------------------------------

TEST(Formats, SFmtChangesNothingForLaterGFmt) {
    owc_test::frame_source source;
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_format want{};
    want.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    want.fmt.pix.width = 640;
    want.fmt.pix.height = 480;
    want.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
    // The struct is both request and reply: after the call it holds the format the device really
    // uses, no longer 640x480 NV12.
    ASSERT_EQ(ioctl(fd, VIDIOC_S_FMT, &want), 0);
    v4l2_format got{};
    got.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd, VIDIOC_G_FMT, &got), 0);
    EXPECT_EQ(memcmp(&want.fmt.pix, &got.fmt.pix, sizeof got.fmt.pix), 0);
    // The comparison above would also pass if S_FMT had stored 640x480 and G_FMT returned it. This
    // line rules that out.
    EXPECT_EQ(got.fmt.pix.width, kWidth);
    close(fd);
}

TEST(Priority, ThroughDescriptorAliasAndFreshOpen) {
    owc_test::frame_source source;
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    // A dup leads to the same open device, unlike the second open further down, which starts with
    // a state of its own.
    const int alias = dup(fd);
    ASSERT_GE(alias, 0);
    uint32_t p = 3;
    ASSERT_EQ(ioctl(fd, VIDIOC_S_PRIORITY, &p), 0);
    // Cleared before each of these reads, so the 3 must come from the device and not from the
    // earlier set.
    p = 0;
    ASSERT_EQ(ioctl(fd, VIDIOC_G_PRIORITY, &p), 0);
    EXPECT_EQ(p, 3u);
    p = 0;
    ASSERT_EQ(ioctl(alias, VIDIOC_G_PRIORITY, &p), 0);
    EXPECT_EQ(p, 3u) << "the priority belongs to the device, seen through its alias";

    p = 4;
    EXPECT_EQ(ioctl(alias, VIDIOC_S_PRIORITY, &p), -1);
    EXPECT_EQ(errno, EINVAL);
    // Here p still holds the refused 4, so reading 3 shows both that the request answered and that
    // the old priority survived.
    ASSERT_EQ(ioctl(fd, VIDIOC_G_PRIORITY, &p), 0);
    EXPECT_EQ(p, 3u) << "a refused value leaves it";

    const int other = open("/dev/video0", O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(other, VIDIOC_G_PRIORITY, &p), 0);
    EXPECT_EQ(p, 2u) << "a fresh open starts at 2, whatever another handle set";
    close(other);
    close(alias);
    close(fd);
}

// Terminal and socket requests are refused on the device and reach the
// system on every other descriptor.
TEST(NonV4l2Requests, OnlyTheDeviceRefusesThem) {
    owc_test::frame_source source;
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    int on = 1;
    EXPECT_EQ(ioctl(fd, FIONBIO, &on), -1);
    EXPECT_EQ(errno, ENOTTY);
    // Had it reached the socket, the descriptor would now be non-blocking.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    // The counterpart on an ordinary socket: the same FIONBIO must succeed and really switch the
    // descriptor to non-blocking, which shows it was passed on.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    errno = 0;
    EXPECT_EQ(ioctl(pair[0], FIONBIO, &on), 0);
    EXPECT_NE(fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
    termios t{};
    EXPECT_EQ(ioctl(pair[0], TCGETS, &t), -1);
    EXPECT_EQ(errno, ENOTTY);  // the kernel's own answer for a socket
    close(pair[0]);
    close(pair[1]);

    const int pty = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty >= 0) {
        // TCGETS succeeds only on a terminal, so this is the clear sign of forwarding; on the
        // socket the kernel's refusal has the same errno as the library's. Where no
        // pseudo-terminal can be opened, the step is skipped.
        EXPECT_EQ(ioctl(pty, TCGETS, &t), 0) << "a terminal answers TCGETS: " << strerror(errno);
        close(pty);
    }
    // A V4L2 request on a descriptor that is not a device goes to the system.
    const int null_fd = open("/dev/null", O_RDONLY);
    v4l2_capability cap;
    memset(&cap, kFill, sizeof cap);
    EXPECT_EQ(ioctl(null_fd, VIDIOC_QUERYCAP, &cap), -1);
    EXPECT_EQ(errno, ENOTTY);
    // The kernel refuses without writing, so the fill survives. An answer from the library would
    // have put its driver name here.
    EXPECT_EQ(cap.driver[0], kFill);
    close(null_fd);
    close(fd);
}

}  // namespace

namespace {

// A client that keeps its codes in an int (Chromium, guvcview -b): every
// request with the read bit reaches the library sign-extended, through
// ioctl() and through syscall(SYS_ioctl), and gets the answer of its low 32
// bits, as from the kernel.
class IntTypedCodes : public testing::TestWithParam<const char *> {};

TEST_P(IntTypedCodes, AreAnsweredAsTheKernelReadsThem) {
    owc_test::frame_source source;
    // Frames must already be flowing when the child starts. It opens the device in blocking mode
    // and dequeues one buffer, so without a stream it would wait there.
    source.start_stream(100);
    owc_test::run_options o;
    // The parameter is the child's first argument and selects the way into the library: the
    // ioctl() function or syscall(SYS_ioctl).
    o.argv = {std::string(owc_test::bin_dir()) + "/owc-int-request-client", GetParam(), "/dev/video0"};
    const owc_test::run_result r = owc_test::run(o);
    // Stopped before the assertion below, which leaves the function on failure.
    source.stop_stream();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string einval = std::to_string(EINVAL);
    // The order is that of the client's calls, and the comparison goes by position. The client
    // asks for two buffers, so QUERYBUF, MMAP and QBUF appear twice; a different count would shift
    // all later rows. QUERYCTRL is the one refusal, since the device has no controls. BYTESUSED
    // carries a single number, 4096, instead of a result and an errno.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"QUERYCAP", "0 0"},
        {"ENUM_FMT", "0 0"},
        {"G_FMT", "0 0"},
        {"TRY_FMT", "0 0"},
        {"S_FMT", "0 0"},
        {"ENUM_FRAMESIZES", "0 0"},
        {"ENUM_FRAMEINTERVALS", "0 0"},
        {"G_PARM", "0 0"},
        {"S_PARM", "0 0"},
        {"ENUMINPUT", "0 0"},
        {"G_INPUT", "0 0"},
        {"S_INPUT", "0 0"},
        {"G_PRIORITY", "0 0"},
        {"S_PRIORITY", "0 0"},
        {"QUERYCTRL", "-1 " + einval},
        {"REQBUFS", "0 0"},
        {"QUERYBUF", "0 0"},
        {"MMAP", "0 0"},
        {"QBUF", "0 0"},
        {"QUERYBUF", "0 0"},
        {"MMAP", "0 0"},
        {"QBUF", "0 0"},
        {"STREAMON", "0 0"},
        {"DQBUF", "0 0"},
        {"BYTESUSED", std::to_string(kSizeImage)},
        {"STREAMOFF", "0 0"},
    };
    std::istringstream lines(r.out);
    std::string line;
    size_t row = 0;
    while (std::getline(lines, line)) {
        // Splits at the first space: "QUERYCTRL -1 22" becomes the name QUERYCTRL and the outcome
        // "-1 22". Every line the client prints must contain a space, or the second substr throws.
        const std::string name = line.substr(0, line.find(' '));
        const std::string outcome = line.substr(name.size() + 1);
        // Printed only when the client could open a pseudo-terminal. The line is therefore checked
        // when present but does not advance the row.
        if (name == "TIOCGPTN_PTY") {
            EXPECT_EQ(outcome, "0 0") << "a terminal's own request reaches the kernel";
            continue;
        }
        // Fatal, because the next lines index the table with row. It also reports any line beyond
        // the expected ones.
        ASSERT_LT(row, expected.size()) << line;
        EXPECT_EQ(name, expected[row].first);
        EXPECT_EQ(outcome, expected[row].second) << name;
        ++row;
    }
    // Catches the opposite case, a client that printed fewer lines than the table has rows.
    EXPECT_EQ(row, expected.size()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Entries, IntTypedCodes, testing::Values("ioctl", "syscall"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

}  // namespace
