// Small JSON writing helpers for the collector's output files.
#ifndef CORVATIDE_COLLECTOR_JSON_TEXT_H
#define CORVATIDE_COLLECTOR_JSON_TEXT_H

#include <string>
#include <string_view>
#include <vector>

namespace corvatide::collector {

// Appends `s` as a JSON string. Bytes that are not valid UTF-8 become
// U+FFFD, so that every line stays valid JSON whatever a client sent.
void append_json_string(std::string &out, std::string_view s);
void append_json_strings(std::string &out, const std::vector<std::string> &list);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// Current UTC time as "2026-12-13T01:02:03.456789Z".
std::string utc_now_text();

}  // namespace corvatide::collector

#endif
