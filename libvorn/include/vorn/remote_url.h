/* URLs of outgoing HTTP calls as events report them: without the user and
 * password of the authority, and with the values of query parameters whose
 * names look secret ("password", "token", "key", "secret", "signature",
 * "auth", case-insensitive, anywhere in the name) replaced by "?".
 *
 * Pure function over caller buffers: any thread. */
#ifndef VORN_REMOTE_URL_H
#define VORN_REMOTE_URL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the reported form of `len` bytes of `url` into `out` (at least
 * `len` + 1 bytes: the form is never longer) with a NUL; returns its length,
 * or 0 when `size` is too small. */
size_t vorn_remote_url_redact(const char *url, size_t len, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* VORN_REMOTE_URL_H */
