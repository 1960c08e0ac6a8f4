/* What the file, UDP and null reporters have in common. */
#ifndef VORN_LOCAL_REPORTER_PRIVATE_H
#define VORN_LOCAL_REPORTER_PRIVATE_H

#include <pthread.h>
#include <stdint.h>

#include <string>

#include "vorn/local_reporters.h"

/* Reporter states (the `context` slot). Each is at least 8 bytes: the
 * registry reads a context's first 8 bytes to tell an extended reporter
 * structure apart. */
struct file_reporter_state {
    char path[1024];
    int single; /* one file per message: nothing stays open */
    int fd;     /* the appended file when `single` is 0 */
    /* Held by a sending thread from the end of the file it found to the end
     * of its fsync, so that a failed write can be cut off again without
     * cutting another thread's document (other processes: flock). */
    pthread_mutex_t write_lock;
};

struct udp_reporter_state {
    int fd; /* connected datagram socket */
    int reserved;
};

struct null_reporter_state {
    int32_t value;
    int32_t reserved;
};

/* Fills the record: the given state, send and destroy operations, and for
 * every other slot the answers of a reporter that is always ready and
 * records no spans or metrics. */
void vorn_local_reporter_fill_slots(vorn_reporter_t *reporter, void *context,
                                    int (*send)(void *, int, const char *, size_t), int (*destroy)(void *));

/* Whether `reporter`'s span slots are those of a local reporter (or empty). */
bool vorn_local_reporter_drops_spans(const vorn_reporter_t *reporter);

/* Applies options->debug_level when it is -1 or above. */
void vorn_local_reporter_apply_debug_level(const vorn_init_options_t *options);

/* Which default settings record a local reporter installs. */
enum class vorn_local_sampling { all, none };

/* Provides the settings store and adds the reporter's default record. */
void vorn_local_settings_install(vorn_local_sampling sampling, const vorn_init_options_t *options);

/* The trigger-trace signature key of the sampling-all record: the value of
 * CORVATIDE_LOCAL_SIGNATURE_KEY (at most 255 characters) or the default. */
std::string vorn_local_signature_key(void);

#endif
