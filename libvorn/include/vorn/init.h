/* The library's process-wide state and its one-time initialisation. */
#ifndef VORN_INIT_H
#define VORN_INIT_H

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_VERSION_STRING "7.0.1"

/* The system host name, or "?" when it has none; filled by the one-time
 * initialisation. */
extern char vorn_hostname[256];

/* Runs the one-time initialisation unless it has run. Called by every entry
 * point that needs the library. */
void vorn_ensure_init(void);

#ifdef __cplusplus
}
#endif

#endif /* VORN_INIT_H */
