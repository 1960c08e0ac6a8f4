/*
 * Turns the collector's two text inputs into data: the settings file into wire settings with typed
 * argument bytes, and the answer script into AnswerRule records. Both parsers walk the input
 * through each_line, build into a local vector and replace the caller's vector only when every
 * line parsed, so a failure leaves `out` as it was and `error` holds "line N: ..." text. Typed
 * values (double, int32, int64) are stored as their raw in-memory bytes, and default_settings uses
 * the same encoding for its bucket arguments.
 */
#include "config.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace corvatide::collector {

namespace {

// Method names an answer rule may use, with "*" standing for every method; parse_answer_rules
// checks rule names against this list.
constexpr const char *kMethods[] = {"postEvents", "postMetrics", "postStatus", "ping", "getSettings", "*"};

std::string trim(const std::string &s) {
    // Only space, tab and CR are stripped, so a CRLF file reads like an LF one; an all-blank line
    // becomes empty and each_line skips it.
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool parse_int64(const std::string &text, int64_t &value) {
    if (text.empty()) return false;
    // errno is cleared so an ERANGE from strtoll is seen; the *end check refuses trailing text
    // such as "12x", and the empty check is needed because strtoll of "" stops at the terminator
    // and would read as 0.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

bool parse_int32(const std::string &text, int32_t &value) {
    int64_t v;
    // Parsed as 64 bits and then range-checked, so "3000000000" is refused rather than wrapped.
    if (!parse_int64(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

template <typename T>
std::string little_endian(T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));  // the build hosts are little-endian x86-64/arm64
    return std::string(reinterpret_cast<char *>(bytes), sizeof(T));
}

// "double:1.5", "int32:60", "int64:7", "string:text", "hex:00ff".
bool parse_argument_value(const std::string &text, std::string &bytes) {
    // Splits at the first colon only, so "string:a:b" stores the bytes "a:b".
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string kind = text.substr(0, colon);
    std::string value = text.substr(colon + 1);
    if (kind == "string") {
        bytes = value;
        return true;
    }
    if (kind == "double") {
        char *end = nullptr;
        double d = std::strtod(value.c_str(), &end);
        // strtod on an empty value also stops at the terminator, so emptiness is checked on its
        // own.
        if (value.empty() || *end != '\0') return false;
        bytes = little_endian(d);
        return true;
    }
    if (kind == "int32") {
        int32_t v;
        if (!parse_int32(value, v)) return false;
        bytes = little_endian(v);
        return true;
    }
    if (kind == "int64") {
        int64_t v;
        if (!parse_int64(value, v)) return false;
        bytes = little_endian(v);
        return true;
    }
    if (kind == "hex") {
        // Two hex digits per byte: "00ff" gives the bytes 0x00 and 0xff; an odd length is refused
        // and an empty value gives empty bytes.
        if (value.size() % 2) return false;
        bytes.clear();
        for (size_t i = 0; i < value.size(); i += 2) {
            char pair[3] = {value[i], value[i + 1], 0};
            char *end = nullptr;
            long b = std::strtol(pair, &end, 16);
            // strtol would skip a leading space or take a sign, so the first character of each
            // pair must itself be a hex digit.
            if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
            bytes += static_cast<char>(b);
        }
        return true;
    }
    return false;
}

bool parse_setting_type(const std::string &text, int32_t &type) {
    static const struct {
        const char *name;
        int32_t value;
    } types[] = {{"DEFAULT_SAMPLE_RATE", 2},        {"LAYER_SAMPLE_RATE", 3}, {"LAYER_APP_SAMPLE_RATE", 4},
                 {"LAYER_HTTPHOST_SAMPLE_RATE", 5}, {"CONFIG_STRING", 6},     {"CONFIG_INT", 7}};
    // Names map to the numbers in the table; any other text must be a decimal int32.
    for (const auto &t : types) {
        if (text == t.name) {
            type = t.value;
            return true;
        }
    }
    return parse_int32(text, type);
}

std::string line_error(int line, const std::string &what) {
    return "line " + std::to_string(line) + ": " + what;
}

// Calls take(line number, trimmed text) for every line that is neither blank
// nor a comment, until take answers false.
template <typename Take>
bool each_line(std::istream &in, Take take) {
    std::string raw;
    // The counter also advances for skipped blank and comment lines, so error line numbers match
    // the file.
    for (int line = 1; std::getline(in, raw); line++) {
        std::string text = trim(raw);
        if (text.empty() || text[0] == '#') continue;
        if (!take(line, text)) return false;
    }
    return true;
}

}  // namespace

std::vector<ConfiguredSetting> default_settings() {
    ConfiguredSetting c;
    wire::VornSetting &s = c.setting;
    s.__set_type(2);  // DEFAULT_SAMPLE_RATE
    s.__set_flags("SAMPLE_START,SAMPLE_THROUGH_ALWAYS,TRIGGER_TRACE");
    s.__set_value(1000000);
    s.__set_layer("");
    s.__set_ttl(120);
    std::map<std::string, std::string> args;
    for (const char *name : {"BucketCapacity", "BucketRate", "TriggerRelaxedBucketCapacity", "TriggerRelaxedBucketRate",
                             "TriggerStrictBucketCapacity", "TriggerStrictBucketRate"}) {
        // Each bucket argument holds 1000.0 as an 8-byte double, the same encoding "double:" gives
        // in a settings file.
        args[name] = little_endian(1000.0);
    }
    args["SignatureKey"] = "corvatide-local-collector-signature-key";
    s.__set_arguments(args);
    return {c};
}

bool parse_settings(std::istream &in, std::vector<ConfiguredSetting> &out, std::string &error) {
    std::vector<ConfiguredSetting> settings;
    bool ok = each_line(in, [&](int line, const std::string &text) {
        // Each "[setting]" opens a new record whose type starts at 2, the value default_settings
        // also uses; the keys below it fill that record until the next header.
        if (text == "[setting]") {
            settings.emplace_back();
            settings.back().setting.__set_type(2);
            return true;
        }
        size_t eq = text.find('=');
        // The comma expression stores the message and makes the lambda answer false, which stops
        // each_line.
        if (eq == std::string::npos) return error = line_error(line, "expected 'key = value' or '[setting]'"), false;
        if (settings.empty()) return error = line_error(line, "'[setting]' must come first"), false;
        std::string key = trim(text.substr(0, eq));
        std::string value = trim(text.substr(eq + 1));
        // A repeated key overwrites the earlier value in the same record.
        ConfiguredSetting &c = settings.back();
        wire::VornSetting &s = c.setting;
        int64_t number = 0;
        int32_t type = 0;
        if (key == "type") {
            if (!parse_setting_type(value, type))
                return error = line_error(line, "unknown type '" + value + "'"), false;
            s.__set_type(type);
        } else if (key == "layer") {
            s.__set_layer(value);
        } else if (key == "flags") {
            s.__set_flags(value);
        } else if (key == "value" || key == "ttl" || key == "timestamp") {
            if (!parse_int64(value, number)) return error = line_error(line, "'" + key + "' needs an integer"), false;
            if (key == "value") s.__set_value(number);
            if (key == "ttl") s.__set_ttl(number);
            if (key == "timestamp") s.__set_timestamp(number), c.has_timestamp = true;
        } else if (key.rfind("arg.", 0) == 0 && key.size() > 4) {
            std::string bytes;
            if (!parse_argument_value(value, bytes)) {
                return error = line_error(line, "argument value must be double:, int32:, int64:, string: or hex:"),
                       false;
            }
            // The map is filled in place rather than through __set_arguments, so its isset flag is
            // raised by hand.
            s.arguments[key.substr(4)] = bytes;
            s.__isset.arguments = true;
        } else {
            return error = line_error(line, "unknown key '" + key + "'"), false;
        }
        return true;
    });
    // Input with no "[setting]" at all succeeds with an empty list, which replaces whatever `out`
    // held.
    if (ok) out = std::move(settings);
    return ok;
}

bool load_settings_file(const std::string &path, std::vector<ConfiguredSetting> &out, std::string &error) {
    std::ifstream in(path);
    if (!in) return error = path + ": " + std::strerror(errno), false;
    if (!parse_settings(in, out, error)) return error = path + ": " + error, false;
    return true;
}

bool parse_result_code(const std::string &text, int32_t &code) {
    static const char *names[] = {"OK", "TRY_LATER", "INVALID_API_KEY", "LIMIT_EXCEEDED", "REDIRECT"};
    // A name's index is its code: OK is 0 and REDIRECT is 4.
    for (int32_t i = 0; i < 5; i++) {
        if (text == names[i]) return code = i, true;
    }
    return parse_int32(text, code);
}

bool parse_answer_rules(std::istream &in, std::vector<AnswerRule> &out, bool &clear, std::string &error) {
    std::vector<AnswerRule> rules;
    clear = false;
    bool ok = each_line(in, [&](int line, const std::string &text) {
        if (text == "clear") {
            // Drops only the rules parsed so far from this input; the caller learns of it through
            // `clear`.
            rules.clear();
            clear = true;
            return true;
        }
        std::istringstream words(text);
        AnswerRule rule;
        std::string answer;
        // A missing answer word leaves `answer` empty, which parse_result_code refuses.
        words >> rule.method >> answer;
        bool known = false;
        for (const char *m : kMethods) known = known || rule.method == m;
        if (!known) return error = line_error(line, "unknown method '" + rule.method + "'"), false;
        if (!parse_result_code(answer, rule.result)) {
            return error = line_error(line, "unknown answer '" + answer + "'"), false;
        }
        std::string count;
        // A third word, if present, is always read as the count, so an arg needs a count before
        // it; with no count the rule keeps remaining = 1.
        if (words >> count) {
            if (count == "always") {
                rule.remaining = -1;
            } else if (!parse_int64(count, rule.remaining) || rule.remaining < 1) {
                return error = line_error(line, "count must be a positive integer or 'always'"), false;
            }
        }
        // The rest of the line, spaces included, is the arg: "postEvents REDIRECT 2 host:443"
        // gives result 4, remaining 2 and arg "host:443".
        std::getline(words >> std::ws, rule.arg);
        rules.push_back(rule);
        return true;
    });
    if (ok) out = std::move(rules);
    return ok;
}

}  // namespace corvatide::collector
