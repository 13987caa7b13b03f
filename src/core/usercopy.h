// SPDX-License-Identifier: LGPL-2.1-or-later
// Copies to and from memory that the application named (a request's
// argument), the way the kernel's usercopy does: an address that cannot be
// read or written gives false (the caller answers EFAULT), never a fault
// inside the library. The copy is a process_vm_readv or process_vm_writev on
// this process. A process under a seccomp filter, which might kill it for a
// system call it does not expect, and a process whose filter refuses those
// calls, copy through a pipe instead: the kernel checks the caller's side of
// a write() or read() the same way, and no filter that lets the process run
// refuses those.
#pragma once

#include <stddef.h>

namespace owc {

bool copy_from_caller(void *to, const void *caller_from, size_t n);
bool copy_to_caller(void *caller_to, const void *from, size_t n);

// For a whole frame, where a copy through the kernel would cost several
// times a memcpy: whether the range can be written, checked without copying
// it (its first and last byte through the kernel, every page in between
// mapped), so that the caller then copies directly. A read-only or
// inaccessible page strictly inside a mapped range is not caught. True
// when the check cannot be made.
bool caller_range_writable(void *caller, size_t n);

// close_range() is about to close first..last: a copy pipe among them is
// dropped (not closed: the call closes it), and made again when needed.
void forget_copy_pipe_in_range(unsigned first, unsigned last);

}  // namespace owc
