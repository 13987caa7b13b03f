// Copies to and from memory that the application named (a request's
// argument, a read() buffer), the way the kernel's usercopy does: an address
// that cannot be read or written gives false (the caller answers EFAULT),
// never a fault inside the library. The copy is a process_vm_readv or
// process_vm_writev on this process. Under a seccomp filter, which might
// kill the process for a system call it does not expect, or when the call
// is refused, the copy is a plain memcpy instead, and a bad address faults
// as it would in any library.
#pragma once

#include <stddef.h>

namespace owc {

bool copy_from_caller(void *to, const void *caller_from, size_t n);
bool copy_to_caller(void *caller_to, const void *from, size_t n);

}  // namespace owc
