// Shared by the profiler's tests.
#ifndef CORVATIDE_TESTS_PROFILER_FIXTURE_H
#define CORVATIDE_TESTS_PROFILER_FIXTURE_H

#include <gtest/gtest.h>

#include "lifecycle/lifecycle_fixture.h"
#include "lifecycle/reporter_registry_private.h"
#include "vorn/init.h"
#include "vorn/metadata.h"
#include "vorn/reporter.h"

// A random sampled context whose task id starts with `first_byte`: the
// profiler tells requests apart by the first bytes of the task id.
inline vorn_metadata_t request_context(uint8_t first_byte) {
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    vorn_metadata_random(&md);
    md.ids[0] = first_byte;
    return md;
}

// Initialises this (forked) process and makes `send` its reporter.
inline void install_reporter(vorn_reporter_t *record, int (*send)(void *, int, const char *, size_t)) {
    vorn_init_options_t options = options_for("null");
    ASSERT_EQ(vorn_init(&options), 0);
    ASSERT_EQ(_vorn_destroy_reporter(nullptr), 0);
    *record = vorn_reporter_t{};
    record->context = record;
    record->send = send;
    ASSERT_EQ(_vorn_reporter_register(record), 0);
}

#endif
