// The collector service: every call of the collector reporter goes through it.
// Field ids and types are the wire format; never renumber or retype a field.
// No field is `required` or `optional`: writers always write every field and
// readers accept any field missing. Enumerated fields are carried as plain i32
// so that a value this side does not know passes through unchanged.

namespace cpp collector.thrift

enum ResultCode {
  OK = 0,
  TRY_LATER = 1,
  INVALID_API_KEY = 2,
  LIMIT_EXCEEDED = 3,
  REDIRECT = 4
}

enum EncodingType {
  BSON = 1,
  PROTOBUF = 2
}

enum VornSettingType {
  DEFAULT_SAMPLE_RATE = 2,
  LAYER_SAMPLE_RATE = 3,
  LAYER_APP_SAMPLE_RATE = 4,
  LAYER_HTTPHOST_SAMPLE_RATE = 5,
  CONFIG_STRING = 6,
  CONFIG_INT = 7
}

struct HostID {
  1: string hostname,
  2: list<string> OBSOLETE_ip_addresses,
  3: string OBSOLETE_uuid,
  4: i32 pid,
  5: string ec2InstanceID,
  6: string ec2AvailabilityZone,
  7: string dockerContainerID,
  8: list<string> macAddresses,
  9: string herokuDynoID,
  10: string azAppServiceInstanceID
}

// Field 6 is unused.
struct VornSetting {
  1: i32 type,            // a VornSettingType
  2: string flags,
  3: i64 timestamp,
  4: i64 value,
  5: string layer,
  7: map<string, binary> arguments,
  8: i64 ttl
}

struct SettingsResult {
  1: i32 result,          // a ResultCode
  2: string arg,
  3: list<VornSetting> settings
}

struct ResultMessage {
  1: i32 result,          // a ResultCode
  2: string arg
}

// `enc` is an EncodingType.
service Collector {
  ResultMessage postEvents(1: string apiKey, 2: list<binary> messages, 3: i32 enc, 4: HostID identity),
  ResultMessage postMetrics(1: string apiKey, 2: list<binary> messages, 3: i32 enc, 4: HostID identity),
  ResultMessage postStatus(1: string apiKey, 2: list<binary> messages, 3: i32 enc, 4: HostID identity),
  ResultMessage ping(1: string apiKey),
  SettingsResult getSettings(1: string apiKey, 2: HostID identity, 3: string sondrelVersion)
}
