/* The process's one reporter record and the state around it: the registry
 * (reporter_registry.cpp) owns it; reporter initialisation fills it, the
 * one-time initialisation clears it and events check its process id. */
#ifndef VORN_REPORTER_REGISTRY_PRIVATE_H
#define VORN_REPORTER_REGISTRY_PRIVATE_H

#include <sys/types.h>

#include <atomic>
#include <mutex>

#include "vorn/options.h"
#include "vorn/reporter.h"

/* The record every reporter initialiser fills. Written during initialisation
 * (under reporter_init_mutex) and by the exit handler. */
extern vorn_reporter_t vorn_reporter;

/* &vorn_reporter while a reporter is current, else null. Read without a
 * lock on every send: it only changes at start-up, in a fresh child after a
 * fork, and at exit. */
extern std::atomic<vorn_reporter_t *> cur_reporter;

/* Process id of the last reporter initialisation (0 after shut-down);
 * differs from getpid() in a forked child. */
extern std::atomic<pid_t> cur_reporter_pid;

/* Guarded by reporter_init_mutex. */
extern char *cur_reporter_protocol;
extern vorn_init_options_t *cur_reporter_options;
extern std::mutex reporter_init_mutex;

/* Any thread: the settings store or a reporter's server response changed;
 * wakes vorn_is_ready(). */
void vorn_readiness_changed(void);

/* Empties the reporter record without calling anything in it. */
void vorn_reporter_record_clear(void);

#endif
