/* A plain C program using the library as an application would: it starts
 * the collector reporter, sends a few events and returns from main without
 * any shut-down call of its own. The library's exit handler must still
 * deliver them.
 *
 * Usage: return_from_main <collector host:port> <trusted CA file> <events> */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorn/event.h"
#include "vorn/metadata.h"
#include "vorn/options.h"
#include "vorn/reporter.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <collector> <trusted> <events>\n", argv[0]);
        return 2;
    }
    int events = atoi(argv[3]);

    vorn_init_options_t options;
    memset(&options, 0, sizeof options);
    options.version = VORN_INIT_OPTIONS_VERSION;
    vorn_init_options_set_defaults(&options);
    options.reporter = "ssl";
    options.collector = argv[1];
    options.trustedpath = argv[2];
    options.service_key = "return-from-main-key:c-program";
    if (vorn_init(&options) != 0) {
        fprintf(stderr, "vorn_init failed\n");
        return 1;
    }

    vorn_metadata_t md;
    vorn_metadata_init(&md);
    vorn_metadata_random(&md);
    for (int i = 0; i < events; i++) {
        vorn_event_t event;
        if (vorn_metadata_create_event(&md, &event) != 0) return 1;
        vorn_event_add_info(&event, "Layer", "c-program");
        vorn_event_add_info(&event, "Label", i == 0 ? "entry" : i + 1 == events ? "exit" : "info");
        vorn_event_add_info_int64(&event, "N", i);
        if (vorn_event_send(VORN_CHANNEL_EVENT, &event, &md) <= 0) {
            fprintf(stderr, "event %d not queued\n", i);
            return 1;
        }
        vorn_event_destroy(&event);
    }
    vorn_metadata_destroy(&md);
    printf("queued %d\n", events);
    return 0;
}
