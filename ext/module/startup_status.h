/* The status event sent once at module start-up, and the facts it reports. */
#ifndef PHP_CORVATIDE_STARTUP_STATUS_H
#define PHP_CORVATIDE_STARTUP_STATUS_H

/* Sends the "__Init" event on the status channel. */
void php_vorn_send_init_event(void);

#endif /* PHP_CORVATIDE_STARTUP_STATUS_H */
