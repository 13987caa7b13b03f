// SPDX-License-Identifier: LGPL-2.1-or-later
// The log line writer on its own: the size rules are easiest to see with
// messages no real event produces.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/core.h"

namespace {

// Holds one element per call made through the write pointer, so its size counts writes and an
// element's length is the byte count asked for.
std::vector<std::string> g_writes;

// Copies the bytes during the call and reports them all as written, so the logger meets neither a
// short write nor an error.
ssize_t capture_write(int fd, const void *buf, size_t n) {
    EXPECT_EQ(fd, 2);
    g_writes.emplace_back(static_cast<const char *>(buf), n);
    return (ssize_t)n;
}

// The write pointer and the log switch are globals, so each test sets them up afresh and TearDown
// puts back null and 0.
class LogLine : public ::testing::Test {
protected:
    void SetUp() override {
        g_writes.clear();
        owc::real_write = capture_write;
        owc::g_owc_log_enabled = 1;
    }
    void TearDown() override {
        owc::real_write = nullptr;
        owc::g_owc_log_enabled = 0;
    }
};

TEST_F(LogLine, PrefixMessageAndNewlineInOneWrite) {
    // A known errno set beforehand shows that logging leaves the caller's value intact.
    errno = EPIPE;
    owc::interposer_log(owc::kWarn, "some_function", 42, "value %d and %s", 7, "text");
    EXPECT_EQ(errno, EPIPE);
    ASSERT_EQ(g_writes.size(), 1u);
    const std::string &line = g_writes[0];
    const std::string tail = "][OWC][WARN][some_function:42] value 7 and text\n";
    // Stops the test before the unsigned subtraction below could wrap on a short line.
    ASSERT_GT(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    EXPECT_EQ(line[0], '[');
}

TEST_F(LogLine, LongMessageIsCutToExactly2048Bytes) {
    const std::string message(5000, 'm');
    owc::interposer_log(owc::kInfo, "f", 1, "%s", message.c_str());
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(g_writes[0].size(), 2048u);
    EXPECT_EQ(g_writes[0].back(), '\n');
    // Index 2047 holds the newline, so message text must reach 2046.
    EXPECT_EQ(g_writes[0][2046], 'm');
}

TEST_F(LogLine, OverlongPrefixLeavesNoRoomForTheMessage) {
    // The name alone exceeds 2048 bytes, so the cut falls inside the prefix.
    const std::string func(3000, 'f');
    owc::interposer_log(owc::kError, func.c_str(), 1, "never %s", "shown");
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(g_writes[0].size(), 2048u);
    EXPECT_EQ(g_writes[0].back(), '\n');
    EXPECT_EQ(g_writes[0].find("never"), std::string::npos);
}

TEST_F(LogLine, SilentWhenSwitchedOffOrWithoutWrite) {
    owc::g_owc_log_enabled = 0;
    owc::interposer_log(owc::kInfo, "f", 1, "x");
    // With logging on again, only the null pointer can keep this second call silent.
    owc::g_owc_log_enabled = 1;
    owc::real_write = nullptr;
    owc::interposer_log(owc::kInfo, "f", 1, "x");
    EXPECT_TRUE(g_writes.empty());
}

}  // namespace
