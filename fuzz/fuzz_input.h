// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared by the fuzz targets: reading typed values off the fuzzer's bytes,
// and the check that a run left no descriptor behind.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace owc_fuzz {

// Reads values off the input; past its end every value is 0.
class input {
public:
    input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    void bytes(void *out, size_t n) {
        const size_t take = n < size_ ? n : size_;
        memcpy(out, data_, take);
        memset(static_cast<uint8_t *>(out) + take, 0, n - take);
        data_ += take;
        size_ -= take;
    }
    uint8_t u8() {
        uint8_t v;
        bytes(&v, sizeof v);
        return v;
    }
    uint32_t u32() {
        uint32_t v;
        bytes(&v, sizeof v);
        return v;
    }
    uint64_t u64() {
        uint64_t v;
        bytes(&v, sizeof v);
        return v;
    }
    const uint8_t *rest() const { return data_; }
    size_t rest_size() const { return size_; }

private:
    const uint8_t *data_;
    size_t size_;
};

// The lowest free descriptor number now; a run that leaks a descriptor
// changes it.
inline int lowest_free_fd() {
    const int fd = dup(0);
    if (fd >= 0)
        close(fd);
    return fd;
}

inline void expect_no_leak(int before) {
    if (lowest_free_fd() != before)
        abort();  // a descriptor outlived the run
}

}  // namespace owc_fuzz
