#include "devices/devices.h"

namespace owc {

wc_handle handles[kMaxHandles];
int32_t handle_count = 0;
fd_alias fd_aliases[kMaxAliases];
int32_t alias_count = 0;
uint64_t fd_bitmap[kBitmapWords];
pthread_mutex_t handles_mutex = PTHREAD_MUTEX_INITIALIZER;

void fd_bitmap_set(int fd) {
    if (fd < 0 || fd > 65535)
        return;
    __atomic_fetch_or(&fd_bitmap[fd >> 6], uint64_t{1} << (fd & 63), __ATOMIC_SEQ_CST);
}

void fd_bitmap_clear(int fd) {
    if (fd < 0 || fd > 65535)
        return;
    __atomic_fetch_and(&fd_bitmap[fd >> 6], ~(uint64_t{1} << (fd & 63)), __ATOMIC_SEQ_CST);
}

wc_handle *find_handle_for_fd_locked(int fd) {
    if (fd < 0)
        return nullptr;
    for (int i = 0; i < handle_count; ++i)
        if (handles[i].fd == fd)
            return &handles[i];
    for (int a = 0; a < alias_count; ++a) {
        if (fd_aliases[a].alias_fd != fd)
            continue;
        for (int i = 0; i < handle_count; ++i)
            if (handles[i].fd == fd_aliases[a].handle_fd)
                return &handles[i];
        return nullptr;
    }
    return nullptr;
}

wc_handle *lock_handle_for_fd(int fd) {
    pthread_mutex_lock(&handles_mutex);
    wc_handle *h = find_handle_for_fd_locked(fd);
    if (h == nullptr)
        pthread_mutex_unlock(&handles_mutex);
    return h;
}

}  // namespace owc
