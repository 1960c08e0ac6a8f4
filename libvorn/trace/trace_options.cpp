// Trigger-trace options header. The text comes straight from a client, so
// nothing here trusts its length, its characters or its number of items:
// the parse is one pass with no allocation.
#include <climits>
#include <cstring>
#include <string_view>

#include "base/assert_private.h"
#include "vorn/trace_options.h"

namespace {

constexpr std::string_view kTriggerTrace = "trigger-trace";
constexpr std::string_view kTimestamp = "ts";
constexpr std::string_view kPdKeys = "pd-keys";
constexpr std::string_view kCustomPrefix = "custom-";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// atol's reading (sign, then digits up to the first other character) without
// its undefined overflow: out-of-range values saturate.
long parse_long(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    unsigned long magnitude = 0;
    const unsigned long limit = negative ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        unsigned long digit = static_cast<unsigned long>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<long>(magnitude);
    return magnitude == limit ? LONG_MIN : -static_cast<long>(magnitude);
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Appends `key` to the ignored list when it fits. Once a key did not fit,
// later ones are dropped too, so that the list stays a prefix of what the
// client sent.
void add_ignored(vorn_trace_options_t *out, bool &full, std::string_view key) {
    ++out->ignored_count;
    if (full) return;
    size_t need = key.size() + (out->ignored_len ? 1 : 0);
    if (need > VORN_TRACE_OPTIONS_IGNORED_MAX - out->ignored_len) {
        full = true;
        return;
    }
    char *at = out->ignored + out->ignored_len;
    if (out->ignored_len) *at++ = ',';
    std::memcpy(at, key.data(), key.size());
    out->ignored_len += need;
    out->ignored[out->ignored_len] = '\0';
}

}  // namespace

extern "C" void vorn_trace_options_parse(const char *text, size_t len, vorn_trace_options_t *out,
                                         vorn_trace_options_custom_fn custom, void *user) {
    VORN_ASSERT(out);
    std::memset(out, 0, sizeof(*out));
    if (!text) return;

    bool full = false;
    std::string_view rest(text, len);
    while (!rest.empty()) {
        size_t end = rest.find(';');
        std::string_view item = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (item.empty() || item.front() == '=') continue;

        size_t eq = item.find('=');
        std::string_view key = trim(item.substr(0, eq));
        std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(item.substr(eq + 1));

        if (starts_with(key, kCustomPrefix)) {
            if (custom) custom(user, key.data(), key.size(), value.empty() ? "" : value.data(), value.size());
        } else if (!value.empty() && key == kTimestamp) {
            out->timestamp = parse_long(value);
        } else if (!value.empty() && key == kPdKeys) {
            out->pd_keys = value.data();
            out->pd_keys_len = value.size();
        } else if (value.empty() && key == kTriggerTrace) {
            out->trigger_trace = 1;
        } else {
            add_ignored(out, full, key);
        }
    }
}
