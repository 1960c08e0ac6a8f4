/* The library's process-wide state and its one-time initialisation. */
#ifndef VORN_INIT_H
#define VORN_INIT_H

#include "vorn/options.h" /* vorn_init and the options record */

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_VERSION_STRING "7.0.1"

/* The system host name, or "?" when it has none; filled by the one-time
 * initialisation. */
extern char vorn_hostname[256];

/* When the one-time initialisation has not run, initialises the library
 * with no options (vorn_init(NULL)); otherwise does nothing. Called by every
 * entry point that needs the library. */
void vorn_ensure_init(void);

#ifdef __cplusplus
}
#endif

#endif /* VORN_INIT_H */
