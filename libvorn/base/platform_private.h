/* Small operating-system helpers shared by the library's units. */
#ifndef VORN_PLATFORM_PRIVATE_H
#define VORN_PLATFORM_PRIVATE_H

#include <sys/types.h>

/* The kernel's id of the calling thread (what `ps -L` shows). */
long vorn_kernel_thread_id();

/* getpid(), without a system call on every use: events and readiness checks
 * compare it with the reporter's process on every request. */
pid_t vorn_process_id();

#endif
