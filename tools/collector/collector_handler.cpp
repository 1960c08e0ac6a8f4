#include "collector_handler.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "dump/bson_json.h"
#include "json_text.h"

namespace corvatide::collector {

namespace {

constexpr const char *kFileNames[] = {"events.jsonl", "profiling.jsonl",         "metrics.jsonl",
                                      "status.jsonl", "settings-requests.jsonl", "calls.jsonl"};

// Profiling snapshots travel with the events; they are told apart by their
// top-level "Spec". `json` is the decoder's compact output.
bool is_profiling(std::string_view json) {
    static constexpr std::string_view key = "\"Spec\":\"profiling\"";
    int depth = 0;
    bool in_string = false;
    char previous = 0;  // last character outside strings
    for (size_t i = 0; i < json.size(); i++) {
        char c = json[i];
        if (in_string) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                in_string = false;
                previous = c;
            }
            continue;
        }
        if (c == '"') {
            if (depth == 1 && (previous == '{' || previous == ',') && json.substr(i, key.size()) == key) {
                char after = i + key.size() < json.size() ? json[i + key.size()] : 0;
                if (after == ',' || after == '}') return true;
            }
            in_string = true;
            continue;
        }
        if (c == '{' || c == '[') depth++;
        if (c == '}' || c == ']') depth--;
        previous = c;
    }
    return false;
}

void append_identity(std::string &out, const wire::HostID &id) {
    using Text = std::string wire::HostID::*;
    using List = std::vector<std::string> wire::HostID::*;
    static const struct {
        const char *name;
        Text text;
        List list;
    } fields[] = {{"hostname", &wire::HostID::hostname, nullptr},
                  {"OBSOLETE_ip_addresses", nullptr, &wire::HostID::OBSOLETE_ip_addresses},
                  {"OBSOLETE_uuid", &wire::HostID::OBSOLETE_uuid, nullptr},
                  {"pid", nullptr, nullptr},
                  {"ec2InstanceID", &wire::HostID::ec2InstanceID, nullptr},
                  {"ec2AvailabilityZone", &wire::HostID::ec2AvailabilityZone, nullptr},
                  {"dockerContainerID", &wire::HostID::dockerContainerID, nullptr},
                  {"macAddresses", nullptr, &wire::HostID::macAddresses},
                  {"herokuDynoID", &wire::HostID::herokuDynoID, nullptr},
                  {"azAppServiceInstanceID", &wire::HostID::azAppServiceInstanceID, nullptr}};
    char separator = '{';
    for (const auto &f : fields) {
        out += separator;
        separator = ',';
        append_json_string(out, f.name);
        out += ':';
        if (f.text) {
            append_json_string(out, id.*f.text);
        } else if (f.list) {
            append_json_strings(out, id.*f.list);
        } else {
            out += std::to_string(id.pid);
        }
    }
    out += '}';
}

// The fields every line starts with.
std::string line_start(uint64_t call, const char *method, const std::string &apiKey) {
    std::string line = "{\"received\":\"" + utc_now_text() + "\",\"call\":" + std::to_string(call) + ",\"method\":\"";
    line += method;
    line += "\",\"apiKey\":";
    append_json_string(line, apiKey);
    return line;
}

}  // namespace

CollectorHandler::CollectorHandler(HandlerOptions options) : options_(std::move(options)) {
    rules_.assign(options_.rules.begin(), options_.rules.end());
    for (int i = 0; i < kOutputCount; i++) {
        std::string path = options_.out_dir + "/" + kFileNames[i];
        files_[i] = std::fopen(path.c_str(), "a");
        if (files_[i] == nullptr) throw std::runtime_error(path + ": " + std::strerror(errno));
    }
}

CollectorHandler::~CollectorHandler() {
    for (std::FILE *f : files_) {
        if (f) std::fclose(f);
    }
}

void CollectorHandler::write_line(Output output, const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), files_[output]);
    std::fputc('\n', files_[output]);
    std::fflush(files_[output]);  // readers (tests) look while we run
}

void CollectorHandler::take_control_file() {
    if (options_.control_path.empty()) return;
    // Rename first: whatever the writer puts there next is a new file.
    std::string taken = options_.control_path + ".taken";
    if (std::rename(options_.control_path.c_str(), taken.c_str()) != 0) return;
    std::ifstream in(taken);
    std::vector<AnswerRule> rules;
    bool clear = false;
    std::string error;
    if (!parse_answer_rules(in, rules, clear, error)) {
        std::cerr << "corvatide-collector: control file ignored: " << error << std::endl;
        return;
    }
    if (clear) rules_.clear();
    rules_.insert(rules_.end(), rules.begin(), rules.end());
}

CollectorHandler::Answer CollectorHandler::decide(const char *method, const std::string &apiKey) {
    take_control_file();
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->method != "*" && it->method != method) continue;
        Answer answer{it->result, it->arg};
        if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
        return answer;
    }
    if (!options_.api_key.empty() && apiKey != options_.api_key) return {wire::ResultCode::INVALID_API_KEY, ""};
    return {wire::ResultCode::OK, ""};
}

void CollectorHandler::log_call(const char *method, const std::string &apiKey, size_t messages, const Answer &answer) {
    std::string line = line_start(calls_, method, apiKey);
    line += ",\"messages\":" + std::to_string(messages) + ",\"result\":" + std::to_string(answer.result) + ",\"arg\":";
    append_json_string(line, answer.arg);
    line += '}';
    write_line(kCalls, line);
}

void CollectorHandler::post(const char *method, Output output, wire::ResultMessage &answer, const std::string &apiKey,
                            const std::vector<std::string> &messages, int32_t enc, const wire::HostID &identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    Answer decided = decide(method, apiKey);
    // The call goes on record before its messages: whoever sees a stored
    // message can then rely on finding its call too.
    log_call(method, apiKey, messages.size(), decided);
    if (decided.result == wire::ResultCode::OK) {
        std::string identity_json;
        append_identity(identity_json, identity);
        for (size_t i = 0; i < messages.size(); i++) {
            const std::string &m = messages[i];
            std::string line = line_start(calls_, method, apiKey);
            line += ",\"index\":" + std::to_string(i) + ",\"enc\":" + std::to_string(enc) + ",\"identity\":";
            line += identity_json;
            line += ",\"size\":" + std::to_string(m.size()) + ",\"bson\":\"" + base64(m) + "\"";
            std::string json;
            std::string error;
            Output target = output;
            if (corvatide::dump::document_to_json(reinterpret_cast<const uint8_t *>(m.data()), m.size(), json, error)) {
                line += ",\"document\":" + json;
                if (output == kEvents && is_profiling(json)) target = kProfiling;
                if (target == kEvents && options_.trace_event_sink) options_.trace_event_sink(m);
            } else {
                line += ",\"error\":";
                append_json_string(line, error);
            }
            line += '}';
            write_line(target, line);
        }
    }
    answer.__set_result(decided.result);
    answer.__set_arg(decided.arg);
}

void CollectorHandler::postEvents(wire::ResultMessage &answer, const std::string &apiKey,
                                  const std::vector<std::string> &messages, int32_t enc, const wire::HostID &identity) {
    post("postEvents", kEvents, answer, apiKey, messages, enc, identity);
}

void CollectorHandler::postMetrics(wire::ResultMessage &answer, const std::string &apiKey,
                                   const std::vector<std::string> &messages, int32_t enc,
                                   const wire::HostID &identity) {
    post("postMetrics", kMetrics, answer, apiKey, messages, enc, identity);
}

void CollectorHandler::postStatus(wire::ResultMessage &answer, const std::string &apiKey,
                                  const std::vector<std::string> &messages, int32_t enc, const wire::HostID &identity) {
    post("postStatus", kStatus, answer, apiKey, messages, enc, identity);
}

void CollectorHandler::ping(wire::ResultMessage &answer, const std::string &apiKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    Answer decided = decide("ping", apiKey);
    log_call("ping", apiKey, 0, decided);
    answer.__set_result(decided.result);
    answer.__set_arg(decided.arg);
}

void CollectorHandler::getSettings(wire::SettingsResult &answer, const std::string &apiKey,
                                   const wire::HostID &identity, const std::string &sondrelVersion) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    Answer decided = decide("getSettings", apiKey);
    std::vector<wire::VornSetting> settings;
    if (decided.result == wire::ResultCode::OK) {
        // Re-read on every request so that a test can change the settings
        // while we run; a broken file keeps the last good ones.
        if (!options_.settings_path.empty()) {
            std::vector<ConfiguredSetting> fresh;
            std::string error;
            if (load_settings_file(options_.settings_path, fresh, error)) {
                options_.settings = std::move(fresh);
            } else {
                std::cerr << "corvatide-collector: keeping the previous settings: " << error << std::endl;
            }
        }
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        for (const ConfiguredSetting &c : options_.settings) {
            settings.push_back(c.setting);
            if (!c.has_timestamp) settings.back().__set_timestamp(now);
        }
    }

    std::string line = line_start(calls_, "getSettings", apiKey);
    line += ",\"identity\":";
    append_identity(line, identity);
    line += ",\"sondrelVersion\":";
    append_json_string(line, sondrelVersion);
    line += ",\"result\":" + std::to_string(decided.result) + ",\"arg\":";
    append_json_string(line, decided.arg);
    line += ",\"settings\":" + std::to_string(settings.size()) + '}';
    write_line(kSettingsRequests, line);
    log_call("getSettings", apiKey, 0, decided);

    answer.__set_result(decided.result);
    answer.__set_arg(decided.arg);
    answer.__set_settings(settings);
}

}  // namespace corvatide::collector
