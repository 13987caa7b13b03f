// SPDX-License-Identifier: LGPL-2.1-or-later
// A capture client that keeps its request codes in an int, as Chromium and
// guvcview do: a code with the read bit set (bit 31) reaches ioctl()'s
// unsigned long as a sign-extended value such as 0xffffffff80685600, and
// syscall() gets it as a sign-extended long. The kernel reads only the low
// 32 bits. Usage: int-request-client ioctl|syscall DEVICE; prints one line
// per request, "NAME RESULT ERRNO".
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

static int through_syscall;

static int request(int fd, int code, void *arg) {
    if (through_syscall)
        return (int)syscall(SYS_ioctl, fd, (long)code, arg);
    return ioctl(fd, code, arg);
}

static void report(const char *name, int fd, int code, void *arg) {
    errno = 0;
    const int r = request(fd, code, arg);
    printf("%s %d %d\n", name, r, r == 0 ? 0 : errno);
}

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    through_syscall = strcmp(argv[1], "syscall") == 0;
    const int fd = open(argv[2], O_RDWR);
    if (fd < 0) {
        perror(argv[2]);
        return 1;
    }
    struct v4l2_capability cap;
    struct v4l2_fmtdesc fmtdesc = {.type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
    struct v4l2_format fmt = {.type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
    struct v4l2_streamparm parm = {.type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
    struct v4l2_input input = {.index = 0};
    int input_index = 0;
    unsigned priority = 2;
    struct v4l2_queryctrl ctrl = {.id = V4L2_CID_BRIGHTNESS};
    report("QUERYCAP", fd, (int)VIDIOC_QUERYCAP, &cap);
    report("ENUM_FMT", fd, (int)VIDIOC_ENUM_FMT, &fmtdesc);
    report("G_FMT", fd, (int)VIDIOC_G_FMT, &fmt);
    report("TRY_FMT", fd, (int)VIDIOC_TRY_FMT, &fmt);
    report("S_FMT", fd, (int)VIDIOC_S_FMT, &fmt);
    struct v4l2_frmsizeenum size = {.index = 0, .pixel_format = fmt.fmt.pix.pixelformat};
    report("ENUM_FRAMESIZES", fd, (int)VIDIOC_ENUM_FRAMESIZES, &size);
    struct v4l2_frmivalenum interval = {
        .pixel_format = fmt.fmt.pix.pixelformat, .width = fmt.fmt.pix.width, .height = fmt.fmt.pix.height};
    report("ENUM_FRAMEINTERVALS", fd, (int)VIDIOC_ENUM_FRAMEINTERVALS, &interval);
    report("G_PARM", fd, (int)VIDIOC_G_PARM, &parm);
    report("S_PARM", fd, (int)VIDIOC_S_PARM, &parm);
    report("ENUMINPUT", fd, (int)VIDIOC_ENUMINPUT, &input);
    report("G_INPUT", fd, (int)VIDIOC_G_INPUT, &input_index);
    report("S_INPUT", fd, (int)VIDIOC_S_INPUT, &input_index);
    report("G_PRIORITY", fd, (int)VIDIOC_G_PRIORITY, &priority);
    report("S_PRIORITY", fd, (int)VIDIOC_S_PRIORITY, &priority);
    report("QUERYCTRL", fd, (int)VIDIOC_QUERYCTRL, &ctrl);

    struct v4l2_requestbuffers req = {.count = 2, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP};
    report("REQBUFS", fd, (int)VIDIOC_REQBUFS, &req);
    for (unsigned i = 0; i < req.count && i < 2; ++i) {
        struct v4l2_buffer buf = {.index = i, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP};
        report("QUERYBUF", fd, (int)VIDIOC_QUERYBUF, &buf);
        void *map = mmap(NULL, buf.length, PROT_READ, MAP_SHARED, fd, buf.m.offset);
        printf("MMAP %d %d\n", map == MAP_FAILED ? -1 : 0, map == MAP_FAILED ? errno : 0);
        report("QBUF", fd, (int)VIDIOC_QBUF, &buf);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    report("STREAMON", fd, (int)VIDIOC_STREAMON, &type);
    struct v4l2_buffer done = {.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP};
    report("DQBUF", fd, (int)VIDIOC_DQBUF, &done);
    printf("BYTESUSED %u\n", done.bytesused);
    report("STREAMOFF", fd, (int)VIDIOC_STREAMOFF, &type);

    // A descriptor that is not the device: the caller's word reaches the
    // kernel, which reads its low 32 bits too (TIOCGPTN has the read bit).
    const int pty = posix_openpt(O_RDWR | O_NOCTTY);
    unsigned pty_number = 0;
    if (pty >= 0) {
        report("TIOCGPTN_PTY", pty, (int)TIOCGPTN, &pty_number);
        close(pty);
    }
    close(fd);
    return 0;
}
