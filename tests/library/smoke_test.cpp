// SPDX-License-Identifier: LGPL-2.1-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "harness.h"

// Opens the device against a running frame source and checks that one blocking read returns one
// whole frame.
TEST(Smoke, OpenAndReadOneFrame) {
    owc_test::frame_source source;
    int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    source.wait_consumers(1);
    std::vector<uint8_t> buf(source.frame_size());
    // The first read skips frames published before it, so publishing must continue while it waits.
    source.start_stream(100);
    ssize_t n = read(fd, buf.data(), buf.size());
    ASSERT_EQ(n, (ssize_t)buf.size());
    EXPECT_NE(owc_test::check_test_frame(buf.data(), (uint32_t)n), 0u);
    close(fd);
}
