/* Small operating-system helpers shared by the library's units. */
#ifndef VORN_PLATFORM_PRIVATE_H
#define VORN_PLATFORM_PRIVATE_H

#include <sys/syscall.h>
#include <unistd.h>

/* The kernel's id of the calling thread (what `ps -L` shows). */
inline long vorn_kernel_thread_id() { return static_cast<long>(syscall(SYS_gettid)); }

#endif
