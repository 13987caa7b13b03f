// SPDX-License-Identifier: LGPL-2.1-or-later
#include "socket_file.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "error_text.h"

std::string socket_file::listen_at(const std::string &path_string, uid_t uid) {
    path_ = path_string;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    const char *path = path_.c_str();

    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return owc_error_text("%s exists and is not a socket; not replacing it", path);
        // A listener answers a connect; a stale file refuses it.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0)
            return owc_error_text("socket: %s", strerror(errno));
        int rc = connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        int e = errno;
        close(probe);
        if (rc == 0 || e == EAGAIN || e == EINPROGRESS)
            return owc_error_text("another frame source is already listening on %s", path);
        if (e != ECONNREFUSED)
            return owc_error_text("cannot check the existing socket %s: %s", path, strerror(e));
        if (st.st_uid != uid)
            return owc_error_text("stale socket %s belongs to uid %u; not replacing it", path, unsigned(st.st_uid));
        if (unlink(path) != 0 && errno != ENOENT)
            return owc_error_text("removing stale socket %s: %s", path, strerror(errno));
    } else if (errno != ENOENT) {
        return owc_error_text("%s: %s", path, strerror(errno));
    }

    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return owc_error_text("socket: %s", strerror(errno));
    // The socket inode's mode, minus the umask, becomes the file's mode at
    // bind. Both are set so that the file is born 0600: a chmod by path
    // afterwards could be raced into following a symlink planted in a
    // shared directory. The umask is the process's; for the instant of the
    // bind another thread's new files can only come out stricter.
    fchmod(fd_, 0600);
    const mode_t old_umask = umask(077);
    const int bound = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    const int bind_errno = errno;
    umask(old_umask);
    if (bound != 0) {
        if (bind_errno == EADDRINUSE)
            return owc_error_text("another frame source is already listening on %s", path);
        return owc_error_text("cannot listen on %s: %s", path, strerror(bind_errno));
    }
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0600) {
        std::string err = owc_error_text("socket %s did not come out with mode 0600", path);
        unlink(path);
        return err;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (listen(fd_, 64) != 0) {
        std::string err = owc_error_text("listen on %s: %s", path, strerror(errno));
        unlink(path);
        ino_ = 0;
        return err;
    }
    return {};
}

void socket_file::remove_if_ours() {
    struct stat st;
    if (ino_ != 0 && stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        unlink(path_.c_str());
    ino_ = 0;
}
