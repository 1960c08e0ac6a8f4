/* opcache's preload pseudo-request: the request opcache starts in the
 * master process (or a child of it switched to opcache.preload_user) to run
 * the opcache.preload script before any real request. It has no URL, no
 * script name and no client, and its output goes to the master's standard
 * output: the request hooks must leave it alone.
 *
 * Main (request) thread only. */
#ifndef PHP_CORVATIDE_PRELOAD_H
#define PHP_CORVATIDE_PRELOAD_H

/* Request start-up: whether the request starting is the preload
 * pseudo-request; remembered for its end. */
bool php_vorn_preload_request_start(void);

/* Request shut-down: whether the request ending is the one the last start
 * found to be the preload pseudo-request; forgets it. */
bool php_vorn_preload_request_end(void);

#endif /* PHP_CORVATIDE_PRELOAD_H */
