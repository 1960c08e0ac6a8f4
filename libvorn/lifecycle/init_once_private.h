/* The one-time initialisation, for the units that must run it without
 * creating a reporter (reporter initialisation itself). */
#ifndef VORN_INIT_ONCE_PRIVATE_H
#define VORN_INIT_ONCE_PRIVATE_H

/* Runs the one-time initialisation unless it has run. */
void vorn_init_once_run(void);

#endif
