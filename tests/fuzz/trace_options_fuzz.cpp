// Parses arbitrary bytes as a trigger-trace options header. Every text handed
// back must lie inside the input, and the ignored list must stay within its
// bound and be terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vorn/trace_options.h"

namespace {

struct Input {
    const char *begin;
    const char *end;
    bool inside(const char *p, size_t n) const { return n == 0 || (p >= begin && p + n <= end); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    Input input{text, text + size};
    vorn_trace_options_t o;
    vorn_trace_options_parse(
        text, size, &o,
        [](void *user, const char *key, size_t key_len, const char *value, size_t value_len) {
            const Input *in = static_cast<const Input *>(user);
            if (!in->inside(key, key_len) || !in->inside(value, value_len)) std::abort();
            if (key_len < 7 || std::memcmp(key, "custom-", 7) != 0) std::abort();
        },
        &input);
    if (o.ignored_len > VORN_TRACE_OPTIONS_IGNORED_MAX || o.ignored[o.ignored_len] != '\0') std::abort();
    if (o.pd_keys && !input.inside(o.pd_keys, o.pd_keys_len)) std::abort();
    if (o.trigger_trace != 0 && o.trigger_trace != 1) std::abort();
    return 0;
}
