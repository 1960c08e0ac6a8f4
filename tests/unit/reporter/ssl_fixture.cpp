/*
 * Implements the shared support for the collector reporter tests. A one-time suite set-up installs
 * a null reporter and shortens every sender timing. A log capture keeps its line buffers reachable
 * for the whole process. Reporter wraps vorn_reporter_init_ssl and its function table. Readers
 * turn the local collector's JSON-lines files into call numbers and decoded bytes. Waiting is done
 * by polling through eventually, which wait_stored and LogLines::wait_for both use.
 */
#include "ssl_fixture.h"

#include <cstdlib>
#include <cstring>

#include "vorn/options.h"

namespace {

// Standard Base64 with the '+' and '/' alphabet. Any other character, including '=' padding and
// line breaks, is skipped. Every four values form 24 bits and yield three bytes.
std::string base64_decode(const std::string &text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out += static_cast<char>(bits >> 16);
            out += static_cast<char>((bits >> 8) & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    // Three leftover values are 18 bits: two bytes plus 2 padding bits dropped by the shift. Two
    // leftover values are 12 bits: one byte. For example, values 16 and 16 give bits = 16 << 6 |
    // 16 = 1040, and 1040 >> 4 = 65. A single leftover value yields nothing.
    if (count == 3) {
        out += static_cast<char>(bits >> 10);
        out += static_cast<char>((bits >> 2) & 0xFF);
    } else if (count == 2) {
        out += static_cast<char>(bits >> 4);
    }
    return out;
}

// The text after `"key":` up to the next ',' or '}' (numbers), or the
// quoted string's contents.
std::string json_field(const std::string &line, const std::string &key) {
    std::string marker = "\"" + key + "\":";
    size_t at = line.find(marker);
    // A missing key gives an empty string, which atoi later reads as 0.
    if (at == std::string::npos) return "";
    at += marker.size();
    // A quoted value runs to the next quote; escaped quotes inside it are not recognised.
    if (line[at] == '"') {
        size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end - at - 1);
    }
    // With neither ',' nor '}' after the key, end is npos and substr returns the rest of the line.
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

}  // namespace

// gtest calls this once per fixture suite, and each TEST_F subclass is its own suite. The static
// flag makes the set-up run once per process.
void SslReporterTest::SetUpTestSuite() {
    static bool done = false;
    if (done) return;
    done = true;
    // Host probes of every reporter here stay on loopback, even when this
    // binary runs outside ctest.
    setenv("CORVATIDE_EC2_METADATA_ADDRESS", "127.0.0.1:1", 0);
    vorn_init_reporter("null", nullptr);
    vorn_debug_log_to_stream(nullptr);
    // vorn_ssl_timing is global, so these millisecond values apply to every reporter constructed
    // afterwards in this process.
    VornSslTiming &t = vorn_ssl_timing;
    t.start_pause_ms = 1;
    t.idle_sleep_ms = 20;
    t.collect_wait_ms = 20;
    t.retry_initial_ms = 20;
    t.retry_max_ms = 100;
    t.ping_interval_ms = 2000;
    t.recv_timeout_ms = 2000;
    t.send_timeout_ms = 2000;
    t.conn_timeout_ms = 2000;
}

namespace {

// Every LogLines' lines, never freed: a reporter whose senders had not even
// started within its stop's grace (a loaded sanitizer run) lets them go, and
// such a sender may still log after its test's LogLines is gone. Reachable
// from here, so they are no leak either.
std::mutex all_lines_mutex;
std::vector<void *> *all_lines = new std::vector<void *>();

}  // namespace

// Registers the buffer in all_lines before the callback is installed, so it is reachable from the
// moment any thread can write to it. It then turns off stream logging, raises the level to
// VORN_DEBUG_HIGH and adds record with lines_ as its context.
LogLines::LogLines() : lines_(new Lines()) {
    {
        std::lock_guard<std::mutex> lock(all_lines_mutex);
        all_lines->push_back(lines_);
    }
    vorn_debug_log_to_stream(nullptr);
    vorn_debug_log_level_set(-1, VORN_DEBUG_HIGH);
    vorn_debug_log_add(&LogLines::record, lines_, VORN_DEBUG_HIGH);
}

// Removes the callback and lowers the level back to VORN_DEBUG_INFO. lines_ is deliberately not
// deleted.
LogLines::~LogLines() {
    vorn_debug_log_remove(&LogLines::record, lines_);
    vorn_debug_log_level_set(-1, VORN_DEBUG_INFO);
}

// The context is the Lines buffer, not the LogLines object, so a late call still finds valid
// memory. Any thread may log, hence the lock.
void LogLines::record(void *self, int, int, const char *, int, const char *msg) {
    auto *lines = static_cast<Lines *>(self);
    std::lock_guard<std::mutex> lock(lines->mutex);
    lines->lines.push_back(msg);
}

// Counts lines that contain `text` anywhere, not lines equal to it.
size_t LogLines::count(const std::string &text) const {
    std::lock_guard<std::mutex> lock(lines_->mutex);
    size_t n = 0;
    for (const std::string &line : lines_->lines)
        if (line.find(text) != std::string::npos) n++;
    return n;
}

bool LogLines::wait_for(const std::string &text, std::chrono::milliseconds limit) const {
    return eventually([&] { return has(text); }, limit);
}

std::string LogLines::all() const {
    std::lock_guard<std::mutex> lock(lines_->mutex);
    std::string text;
    for (const std::string &line : lines_->lines) text += line + "\n";
    return text;
}

// The overrides come after vorn_init_options_set_defaults, so the defaults cannot replace them.
// service_key is stored as a pointer and must outlive the options.
vorn_init_options_t test_options(const char *service_key) {
    vorn_init_options_t options{};
    options.version = VORN_INIT_OPTIONS_VERSION;
    vorn_init_options_set_defaults(&options);
    options.service_key = service_key;
    options.bufsize = 100;
    options.events_flush_interval = 0;  // send whatever is there each cycle
    options.max_flush_wait_time = 0;    // tests that need a flush on destroy ask for it
    return options;
}

// Works on a copy of the options and points its collector and trustedpath at member strings, which
// live as long as this object. A negative port leaves options.collector as given. record_ starts
// zeroed, so a failed init leaves its context null.
Reporter::Reporter(const vorn_init_options_t &given, int port) {
    vorn_init_options_t options = given;
    if (port >= 0) {
        collector_ = "localhost:" + std::to_string(port);
        options.collector = collector_.c_str();
    }
    trusted_ = options.trustedpath ? options.trustedpath : key_path("test-ca.pem");
    options.trustedpath = trusted_.c_str();
    rc_ = vorn_reporter_init_ssl(&record_, &options);
}

// Skipped after a failed init or an earlier explicit destroy(), both of which leave the context
// null.
Reporter::~Reporter() {
    if (record_.destroy && record_.context) destroy();
}

// The record's context is a vorn_reporter_ext_t header. The ssl reporter itself sits in that
// header's own context field.
vorn_ssl_reporter *Reporter::get() const {
    if (!record_.context) return nullptr;
    return static_cast<vorn_ssl_reporter *>(static_cast<vorn_reporter_ext_t *>(record_.context)->context);
}

// The table's destroy receives the inner ssl pointer, not the header. Clearing the context
// afterwards keeps the destructor from destroying a second time.
int Reporter::destroy(std::chrono::milliseconds *took) {
    auto start = std::chrono::steady_clock::now();
    int rc = record_.destroy(get());
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    record_.context = nullptr;
    return rc;
}

int Reporter::send(const std::string &bytes, int channel) {
    return record_.send(get(), channel, bytes.data(), bytes.size());
}

std::vector<Stored> stored(const LocalCollector &collector, const std::string &file) {
    return stored_in(collector.out(file));
}

// Each JSON line becomes one Stored holding its "call" number and its Base64-decoded "bson" field.
// Missing fields give 0 and empty bytes.
std::vector<Stored> stored_in(const std::string &path) {
    std::vector<Stored> out;
    for (const std::string &line : read_lines(path))
        out.push_back({std::atoi(json_field(line, "call").c_str()), base64_decode(json_field(line, "bson"))});
    return out;
}

std::vector<Stored> wait_stored(const LocalCollector &collector, size_t n, const std::string &file,
                                std::chrono::milliseconds limit) {
    std::vector<Stored> out;
    // `out` is refilled on every poll. After a timeout it therefore holds the last read, which may
    // contain fewer than n entries.
    eventually([&] { return (out = stored(collector, file)).size() >= n; }, limit);
    return out;
}

// Only lines whose "method" field matches exactly are kept, in file order.
std::vector<int> call_results(const LocalCollector &collector, const std::string &method) {
    std::vector<int> results;
    for (const std::string &line : read_lines(collector.out("calls.jsonl")))
        if (json_field(line, "method") == method) results.push_back(std::atoi(json_field(line, "result").c_str()));
    return results;
}

// The condition is checked before any sleep, so it runs at least once even with a zero limit.
// Between checks the thread sleeps 5 ms. The function returns false only if the condition is still
// false once the deadline has passed.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Sizes up to 60 leave the label as "event". Larger sizes pad it with size - 60 'x' characters;
// for example, 100 adds 40.
std::string event_doc(int n, size_t size) {
    std::string label = "event";
    if (size > 60) label += std::string(size - 60, 'x');
    return bson_doc(label, "test", n);
}
