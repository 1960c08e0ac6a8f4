// Reads arbitrary bytes as traceparent and tracestate headers. What is
// accepted must format back to a valid header, and what the extension
// would send on must be a tracestate it accepts again itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vorn/trace_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    if (vorn_traceparent_parse(text, size, &md) == 0) {
        char header[VORN_TRACEPARENT_LEN + 1];
        if (vorn_traceparent_format(&md, header, sizeof(header)) != VORN_TRACEPARENT_LEN) std::abort();
        vorn_metadata_t again;
        vorn_metadata_init(&again);
        if (vorn_traceparent_parse(header, VORN_TRACEPARENT_LEN, &again) != 0) std::abort();
        if (std::memcmp(again.ids, md.ids, sizeof(md.ids)) != 0 || again.flags != md.flags) std::abort();
    } else {
        vorn_metadata_fromstr(&md, "2B0AF7651916CD43DD8448EB211C80319C00000000B7AD6B716920333101", 60);
    }
    char kept[VORN_TRACESTATE_MAX_LEN + 1];
    size_t kept_length = vorn_tracestate_others(text, size, kept, sizeof(kept));
    if (kept_length >= sizeof(kept) || kept[kept_length] != '\0') std::abort();
    char merged[VORN_TRACESTATE_MAX_LEN + 1];
    size_t merged_length = vorn_tracestate_merge(&md, kept, kept_length, merged, sizeof(merged));
    if (merged_length == 0 || merged_length > VORN_TRACESTATE_MAX_LEN) std::abort();
    char again[VORN_TRACESTATE_MAX_LEN + 1];
    size_t again_length = vorn_tracestate_others(merged, merged_length, again, sizeof(again));
    // Our own member is dropped on the way in: the rest is what was kept, or
    // a prefix of it when our member pushed members out.
    if (again_length > kept_length || std::memcmp(again, kept, again_length) != 0) std::abort();
    return 0;
}
