// SPDX-License-Identifier: LGPL-2.1-or-later
// A null path is not ours: every path entry point hands it to libc, which
// reports EFAULT, instead of dereferencing it (libc's headers declare these
// parameters nonnull, which a compiler may otherwise take at its word).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const char *null_path() {
    const char *volatile p = nullptr;
    return p;
}

// Calls through a plain function pointer, which carries no nonnull promise,
// so that the sanitizers let the null argument through to the entry point.
template <typename Fn>
Fn *plain(Fn *fn) {
    Fn *volatile p = fn;
    return p;
}

TEST(NullPath, ForwardedToLibcByEveryPathEntryPoint) {
    struct stat st;
    struct stat64 st64;
    struct statx stx;
    const std::vector<std::pair<std::string, std::function<long()>>> calls = {
        {"stat", [&] { return (long)plain(stat)(null_path(), &st); }},
        {"lstat", [&] { return (long)plain(lstat)(null_path(), &st); }},
        {"stat64", [&] { return (long)plain(stat64)(null_path(), &st64); }},
        {"lstat64", [&] { return (long)plain(lstat64)(null_path(), &st64); }},
        {"fstatat", [&] { return (long)plain(fstatat)(AT_FDCWD, null_path(), &st, 0); }},
        {"fstatat64", [&] { return (long)plain(fstatat64)(AT_FDCWD, null_path(), &st64, 0); }},
        {"statx", [&] { return (long)plain(statx)(AT_FDCWD, null_path(), 0, STATX_BASIC_STATS, &stx); }},
        {"access", [&] { return (long)plain(access)(null_path(), F_OK); }},
        {"open", [&] { return (long)plain(open)(null_path(), O_RDONLY); }},
        {"openat", [&] { return (long)plain(openat)(AT_FDCWD, null_path(), O_RDONLY); }},
        {"fopen", [&] { return plain(fopen)(null_path(), "r") == nullptr ? -1L : 0L; }},
    };
    for (const auto &[name, call] : calls) {
        errno = 0;
        EXPECT_EQ(call(), -1) << name;
        EXPECT_EQ(errno, EFAULT) << name;
    }
}

}  // namespace
