// Mirrors the collector's sampling settings into the settings store.
// Used by one thread only: the collector reporter's metric sender. The store
// takes its own locks, so request threads see each record change whole.
#ifndef VORN_REMOTE_SETTINGS_PRIVATE_H
#define VORN_REMOTE_SETTINGS_PRIVATE_H

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "collector_types.h"
#include "vorn/settings.h"

class VornSettingsManager2 {
  public:
    using Arguments = std::map<std::string, std::string>;

    // `text` is kept as given (the reporter passes its service key).
    explicit VornSettingsManager2(std::string text);

    // Clears the store's counter entries; always succeeds.
    bool open();
    bool isOpen() const { return open_; }

    // Makes the store hold exactly `settings` (first of each type+layer wins)
    // and fills an empty `config` with the arguments of the first setting
    // that has any. An empty list changes nothing.
    void update(const std::vector<collector::thrift::VornSetting> &settings, Arguments &config);
    // Deletes records whose timestamp + ttl is not after `now`.
    void deleteTimedOut(std::time_t now);

    // Appends the valid records of type 2 and above; 0, or -1.
    int getCurrentSettings(std::vector<vorn_settings_t> &out);
    // Largest timestamp of the valid records (of `layer` when given); 0 when
    // none; -1 when not open or without a store.
    int64_t latestTimestamp(const char *layer = nullptr);

    static bool getSettingArgumentValue(const Arguments &arguments, const std::string &name, std::string &value_out);

    // {"SettingsDump": true, "Magic", "Version", "Flags", "NumSettings",
    //  "Settings": the raw record slots}; empty when it cannot be built.
    std::string toBSON();
    void print();

    // VornSetting -> record, values clamped; returns 0. `timestamp` is left 0.
    static int setting_scribe2vorn(const collector::thrift::VornSetting &setting, vorn_settings_t &record);
    static uint16_t flags_str2bin(const std::string &text);
    // Orders keys by type, then layer bytes (a prefix first).
    static bool cmp_keys(const vorn_settings_t &a, const vorn_settings_t &b);

  private:
    std::string text_;
    bool open_ = false;
};

#endif
