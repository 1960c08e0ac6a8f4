// The collector's two inputs besides the network: the settings it serves
// and the scripted answers it gives. Both formats are described in README.md.
#ifndef CORVATIDE_COLLECTOR_CONFIG_H
#define CORVATIDE_COLLECTOR_CONFIG_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "collector_types.h"

namespace corvatide::collector {

namespace wire = ::collector::thrift;

// A setting as configured; `timestamp` unset means "the time of the answer".
struct ConfiguredSetting {
    wire::VornSetting setting;
    bool has_timestamp = false;
};

// Every request samples: one default record, full rate, generous buckets.
std::vector<ConfiguredSetting> default_settings();

// Parses the key = value settings format; on failure `error` names the line.
bool parse_settings(std::istream &in, std::vector<ConfiguredSetting> &out, std::string &error);
bool load_settings_file(const std::string &path, std::vector<ConfiguredSetting> &out, std::string &error);

// The answer for the next `remaining` calls of `method` ("*": any method).
struct AnswerRule {
    std::string method;
    int32_t result = 0;
    int64_t remaining = 1;  // -1: every call from now on
    std::string arg;
};

// Parses answer lines ("<method> <answer> [<count>|always] [<arg>]");
// a line "clear" sets `clear` and drops the rules before it.
bool parse_answer_rules(std::istream &in, std::vector<AnswerRule> &out, bool &clear, std::string &error);

// Result code from its name (OK, TRY_LATER, ...) or a decimal number.
bool parse_result_code(const std::string &text, int32_t &code);

}  // namespace corvatide::collector

#endif
