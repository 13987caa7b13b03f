// SPDX-License-Identifier: LGPL-2.1-or-later
// The frame source's listening socket as a file in a shared directory:
// born 0600, a stale file of our own replaced, anything else refused, and
// removed at the end only while it is still the file we bound.
#pragma once

#include <sys/types.h>

#include <string>

class socket_file {
public:
    // Binds and listens at `path` for the user `uid`. Empty on success,
    // else the reason, with nothing left behind.
    std::string listen_at(const std::string &path, uid_t uid);
    // Removes the file if it is still the one we bound: a successor may
    // have replaced a file we left behind. Closes nothing.
    void remove_if_ours();

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;  // 0: nothing of ours to remove
};
