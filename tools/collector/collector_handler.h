// The collector service as the local collector answers it: every call is
// logged, accepted messages are stored as JSON lines, settings come from a
// file and answers can be scripted. Calls arrive on one thread per
// connection; one mutex guards the files and the answer rules.
#ifndef CORVATIDE_COLLECTOR_HANDLER_H
#define CORVATIDE_COLLECTOR_HANDLER_H

#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Collector.h"
#include "config.h"

namespace corvatide::collector {

struct HandlerOptions {
    std::string out_dir;
    std::string settings_path;  // empty: default_settings()
    std::string control_path;   // empty: no control file
    std::string api_key;        // empty: every key is accepted
    std::vector<AnswerRule> rules;
    std::vector<ConfiguredSetting> settings;  // loaded at start from settings_path
    // Called (with the handler's mutex held; must not wait) with each stored
    // trace event document: the OTLP export's intake. Empty: no export.
    std::function<void(const std::string &document)> trace_event_sink;
};

class CollectorHandler : public wire::CollectorIf {
  public:
    // Opens the output files; throws std::runtime_error when it cannot.
    explicit CollectorHandler(HandlerOptions options);
    ~CollectorHandler() override;

    void postEvents(wire::ResultMessage &answer, const std::string &apiKey, const std::vector<std::string> &messages,
                    int32_t enc, const wire::HostID &identity) override;
    void postMetrics(wire::ResultMessage &answer, const std::string &apiKey, const std::vector<std::string> &messages,
                     int32_t enc, const wire::HostID &identity) override;
    void postStatus(wire::ResultMessage &answer, const std::string &apiKey, const std::vector<std::string> &messages,
                    int32_t enc, const wire::HostID &identity) override;
    void ping(wire::ResultMessage &answer, const std::string &apiKey) override;
    void getSettings(wire::SettingsResult &answer, const std::string &apiKey, const wire::HostID &identity,
                     const std::string &sondrelVersion) override;

  private:
    enum Output { kEvents, kProfiling, kMetrics, kStatus, kSettingsRequests, kCalls, kOutputCount };

    struct Answer {
        int32_t result = 0;
        std::string arg;
    };

    // All below run with mutex_ held.
    Answer decide(const char *method, const std::string &apiKey);
    void take_control_file();
    void post(const char *method, Output output, wire::ResultMessage &answer, const std::string &apiKey,
              const std::vector<std::string> &messages, int32_t enc, const wire::HostID &identity);
    void log_call(const char *method, const std::string &apiKey, size_t messages, const Answer &answer);
    void write_line(Output output, const std::string &line);

    HandlerOptions options_;
    std::mutex mutex_;
    std::deque<AnswerRule> rules_;
    std::FILE *files_[kOutputCount] = {};
    uint64_t calls_ = 0;
};

}  // namespace corvatide::collector

#endif
