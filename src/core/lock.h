// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's one lock class, annotated for clang's thread-safety
// analysis (a -Wthread-safety build checks every GUARDED_BY and REQUIRES
// below); with other compilers the annotations are empty.
#pragma once

#include <pthread.h>

#if defined(__clang__)
#define OWC_TSA(x) __attribute__((x))
#else
#define OWC_TSA(x)
#endif

#define OWC_CAPABILITY(name) OWC_TSA(capability(name))
#define OWC_SCOPED_CAPABILITY OWC_TSA(scoped_lockable)
#define OWC_GUARDED_BY(lock) OWC_TSA(guarded_by(lock))
#define OWC_PT_GUARDED_BY(lock) OWC_TSA(pt_guarded_by(lock))
#define OWC_REQUIRES(...) OWC_TSA(requires_capability(__VA_ARGS__))
#define OWC_EXCLUDES(...) OWC_TSA(locks_excluded(__VA_ARGS__))
#define OWC_ACQUIRE(...) OWC_TSA(acquire_capability(__VA_ARGS__))
#define OWC_RELEASE(...) OWC_TSA(release_capability(__VA_ARGS__))
#define OWC_TRY_ACQUIRE(...) OWC_TSA(try_acquire_capability(__VA_ARGS__))
#define OWC_NO_THREAD_SAFETY_ANALYSIS OWC_TSA(no_thread_safety_analysis)

namespace owc {

// A plain, statically initialised, non-recursive pthread mutex.
class OWC_CAPABILITY("mutex") lock_type {
public:
    constexpr lock_type() = default;
    lock_type(const lock_type &) = delete;
    lock_type &operator=(const lock_type &) = delete;
    void lock() OWC_ACQUIRE() { pthread_mutex_lock(&mutex_); }
    void unlock() OWC_RELEASE() { pthread_mutex_unlock(&mutex_); }
    bool try_lock() OWC_TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mutex_) == 0; }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a lock for one scope.
class OWC_SCOPED_CAPABILITY scoped_lock {
public:
    explicit scoped_lock(lock_type &l) OWC_ACQUIRE(l) : lock_(l) { lock_.lock(); }
    ~scoped_lock() OWC_RELEASE() { lock_.unlock(); }
    scoped_lock(const scoped_lock &) = delete;
    scoped_lock &operator=(const scoped_lock &) = delete;

private:
    lock_type &lock_;
};

}  // namespace owc
