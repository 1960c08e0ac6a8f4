/* Files the agent reads for trust or configuration, and files it writes,
 * opened so that another local user cannot choose what the agent trusts,
 * make it hang, or make it write where that user wants.
 *
 * Both functions may be called from any thread; they keep no state. */
#ifndef VORN_SAFE_FILE_H
#define VORN_SAFE_FILE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of vorn_safe_file_open_read. */
#define VORN_SAFE_FILE_OK 0
#define VORN_SAFE_FILE_MISSING 1   /* nothing at the path, or an empty path */
#define VORN_SAFE_FILE_REFUSED 2   /* it exists but breaks the ownership rule, or is no regular file */
#define VORN_SAFE_FILE_TOO_LARGE 3 /* larger than the caller's cap */
#define VORN_SAFE_FILE_FAILED 4    /* could not be examined or opened (permissions, I/O) */

/* Room for any reason text the functions write. */
#define VORN_SAFE_FILE_REASON_SIZE 512

/* Opens `path` for reading when it is safe to trust, the rule ssh applies to
 * its keys: a regular file, owned by root or the effective user, not writable
 * by group or others; every directory above it up to / owned by root or the
 * user and not writable by group or others unless sticky; and no symbolic
 * link on the way owned by anybody else. A FIFO, device, socket or directory
 * is never opened (opening a FIFO blocks until a writer comes). The file must
 * also be at most `max_size` bytes.
 *
 * On VORN_SAFE_FILE_OK: `*fd` (when `fd` is not null; else the file is
 * closed) is a read-only, close-on-exec descriptor of the file that was
 * checked, and `resolved` (when not null, `resolved_size` bytes) holds its
 * path with every symbolic link resolved, for libraries that insist on a
 * path. Otherwise `reason` (when not null) says which rule the file broke,
 * naming the file or directory at fault, e.g. "'/tmp/x/ca.pem' is owned by
 * uid 65534, not by root or uid 0". */
int vorn_safe_file_open_read(const char *path, size_t max_size, int *fd, char *resolved, size_t resolved_size,
                             char *reason, size_t reason_size);

/* Opens `path` for appending (and reading back what is there), creating it with mode 0600 (read and write for
 * the process's user alone) when it does not exist. Never follows a symbolic
 * link in the last component, never blocks on a FIFO, and refuses an existing
 * file that is not a regular file, is owned by another user or has other hard
 * links. Returns a close-on-exec descriptor, or -1 with `reason` (when not
 * null) filled and errno set (ELOOP for a link, EPERM for another user's
 * file, EMLINK for a hard-linked one, EINVAL for no regular file). */
int vorn_safe_file_open_append(const char *path, char *reason, size_t reason_size);

#ifdef __cplusplus
}
#endif

#endif /* VORN_SAFE_FILE_H */
