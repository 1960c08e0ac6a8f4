/*
 * Sends assembled spans to an OTLP/HTTP traces endpoint. configure reads flags and
 * OTEL_EXPORTER_OTLP_* environment variables into an ExporterConfig; an Exporter then runs two
 * threads: the assembler thread parses queued BSON event documents with read_event, feeds them to
 * a SpanAssembler and pushes finished spans into a bounded queue, and the sender thread takes
 * batches from it, encodes and optionally gzips them, and posts them with libcurl, retrying with
 * backoff or Retry-After. Counters go to otlp-status.json and each request outcome to otlp.jsonl
 * when an output directory is set; stop, also run by the destructor, drains both queues under a
 * deadline.
 */
#include "otlp_exporter.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>

#include "json_text.h"

namespace corvatide::collector::otlp {

namespace {

using Clock = std::chrono::steady_clock;

// A steady clock reading, unaffected by changes to the system time.
uint64_t monotonic_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string percent_decode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // Decodes %XX only when two hex digits follow, so a lone or short percent sign is kept:
        // a%20b gives a b, while 50% stays 50%.
        if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// "k1=v1,k2=v2" (values percent-encoded) into "Name: value" lines. A name
// must be an HTTP token and no value may hold a line break: a header text
// must never be able to add headers or requests of its own.
bool parse_headers(const std::string &text, std::vector<std::string> &out, std::string &error) {
    size_t pos = 0;
    while (pos <= text.size()) {
        // Items are split on commas before decoding, so a comma inside a value must be sent as
        // %2C.
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            error = "header without '=': " + item;
            return false;
        }
        const std::string name = trim(percent_decode(item.substr(0, eq)));
        const std::string value = trim(percent_decode(item.substr(eq + 1)));
        bool token = !name.empty();
        // A name must be a nonempty token: printable ASCII without spaces or any of the separator
        // characters listed.
        for (unsigned char c : name) token = token && c > 0x20 && c < 0x7F && !std::strchr("()<>@,;:\\\"/[]?={}", c);
        // A CR, LF or NUL in a value would end the header line early, so such a value is refused.
        if (!token || value.find_first_of("\r\n", 0) != std::string::npos || value.find('\0') != std::string::npos) {
            error = "unusable header: " + name;
            return false;
        }
        const std::string line = name + ": " + value;
        // Names match case-insensitively on the name-plus-colon prefix, so a later duplicate,
        // including one from the traces-specific variable parsed second, replaces the earlier line
        // in place.
        auto same = std::find_if(out.begin(), out.end(), [&](const std::string &h) {
            return lower(h.substr(0, name.size() + 1)) == lower(name + ":");
        });
        if (same != out.end()) {
            *same = line;
        } else {
            out.push_back(line);
        }
    }
    return true;
}

bool gzip(const std::string &in, std::string &out) {
    z_stream z{};
    // Window bits 15 + 16 ask zlib for a gzip wrapper instead of a zlib one.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // Sizing the output to deflateBound plus slack lets a single Z_FINISH call complete; if it
    // does not, false is returned and the caller sends the body uncompressed.
    out.resize(deflateBound(&z, in.size()) + 32);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

struct Response {
    std::string body;
    std::string retry_after;
};

size_t on_body(char *data, size_t size, size_t count, void *user) {
    auto *r = static_cast<Response *>(user);
    const size_t n = size * count;
    // Only the answer's start matters (partial success, error texts).
    if (r->body.size() < 65536) r->body.append(data, std::min(n, 65536 - r->body.size()));
    return n;
}

size_t on_header(char *data, size_t size, size_t count, void *user) {
    auto *r = static_cast<Response *>(user);
    const size_t n = size * count;
    static const char kName[] = "retry-after:";
    // Header lines arrive one per call with their line ending; the name is matched
    // case-insensitively and CR and LF are stripped afterwards because trim leaves them.
    if (n > sizeof kName - 1 && lower(std::string(data, sizeof kName - 1)) == kName) {
        r->retry_after = trim(std::string(data + sizeof kName - 1, n - (sizeof kName - 1)));
        while (!r->retry_after.empty() && (r->retry_after.back() == '\r' || r->retry_after.back() == '\n')) {
            r->retry_after.pop_back();
        }
    }
    return n;
}

// The first variable that is set and non-empty wins, else the second, else null.
const char *env_first(const std::function<const char *(const char *)> &env, const char *a, const char *b) {
    const char *v = env(a);
    if (v && *v) return v;
    v = env(b);
    return v && *v ? v : nullptr;
}

}  // namespace

std::string traces_url(const std::string &base) {
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/v1/traces";
}

bool configure(const std::string &endpoint_flag, const std::string &protocol_flag,
               const std::function<const char *(const char *)> &env, ExporterConfig &config, bool &enabled,
               std::string &error) {
    // Stays false unless every setting checks out, so a caller can tell an unconfigured exporter
    // (true, disabled) from a bad setting (false).
    enabled = false;
    if (!endpoint_flag.empty()) {
        // A URL with a path is taken as it is; a bare host:port gets the standard path.
        const size_t scheme = endpoint_flag.find("://");
        const size_t path = scheme == std::string::npos ? std::string::npos : endpoint_flag.find('/', scheme + 3);
        // Without a scheme, path stays npos, so the text counts as bare, gets the path, and then
        // fails the scheme check below.
        const bool bare = path == std::string::npos || endpoint_flag.substr(path) == "/";
        config.url = bare ? traces_url(endpoint_flag) : endpoint_flag;
    } else if (const char *traces = env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"); traces && *traces) {
        config.url = traces;
    } else if (const char *base = env("OTEL_EXPORTER_OTLP_ENDPOINT"); base && *base) {
        config.url = traces_url(base);
    } else {
        // No endpoint anywhere is not an error; there is simply nothing to export.
        return true;
    }
    if (config.url.rfind("http://", 0) != 0 && config.url.rfind("https://", 0) != 0) {
        error = "OTLP endpoint must be an http:// or https:// URL: " + config.url;
        return false;
    }

    std::string protocol = protocol_flag;
    if (protocol.empty()) {
        const char *p = env_first(env, "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL");
        protocol = p ? p : "http/protobuf";
    }
    if (protocol == "http/json") {
        config.json = true;
    } else if (protocol != "http/protobuf") {
        error = "unsupported OTLP protocol \"" + protocol + "\" (http/protobuf or http/json)";
        return false;
    }

    // General headers are parsed first and traces-specific ones second, so on a shared name the
    // traces-specific value wins.
    for (const char *name : {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS"}) {
        const char *h = env(name);
        if (h && !parse_headers(h, config.headers, error)) {
            error = std::string(name) + ": " + error;
            return false;
        }
    }
    if (const char *c = env_first(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
        if (std::string(c) == "gzip") {
            config.gzip = true;
        } else if (std::string(c) != "none") {
            error = std::string("unsupported OTLP compression \"") + c + "\" (gzip or none)";
            return false;
        }
    }
    if (const char *t = env_first(env, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
        char *end = nullptr;
        const long ms = std::strtol(t, &end, 10);
        // The whole text must be digits: 10s or an empty value fails, and so does zero or a
        // negative number.
        if (*t == '\0' || *end != '\0' || ms <= 0) {
            error = std::string("OTLP timeout must be a positive number of milliseconds: ") + t;
            return false;
        }
        config.timeout_ms = ms;
    }
    if (const char *ca = env_first(env, "OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", "OTEL_EXPORTER_OTLP_CERTIFICATE")) {
        config.ca_file = ca;
    }
    if (const char *service = env("OTEL_SERVICE_NAME"); service && *service) {
        config.assembler.default_service_name = service;
    }
    enabled = true;
    return true;
}

bool retryable_status(long status) {
    // Only too-many-requests and gateway or unavailable answers are retried; other non-2xx
    // statuses drop the batch at once.
    return status == 429 || status == 502 || status == 503 || status == 504;
}

long retry_delay_ms(const ExporterConfig &config, int retry, long retry_after_ms, std::mt19937_64 &random) {
    // A server-given delay wins, capped at retry_after_max_ms.
    if (retry_after_ms >= 0) return std::min(retry_after_ms, config.retry_after_max_ms);
    long step = config.backoff_initial_ms;
    // Doubles the initial step once per retry after the first, stopping at the maximum; with an
    // initial 500 ms, retry 3 gives 2000 ms.
    for (int i = 1; i < retry && step < config.backoff_max_ms; i++) step *= 2;
    step = std::min(step, config.backoff_max_ms);
    // Jitter draws uniformly from half the step to the full step, so 2000 ms becomes a wait
    // between 1000 and 2000 ms.
    std::uniform_int_distribution<long> jitter(step / 2, step);
    return jitter(random);
}

long parse_retry_after(const std::string &value, int64_t now_unix) {
    const std::string v = trim(value);
    if (v.empty()) return -1;
    if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
        // Delta seconds; more than nine digits counts as unusable, and 120 gives 120000 ms.
        return v.size() > 9 ? -1 : std::stol(v) * 1000;
    }
    // Otherwise it must be an HTTP date: a past date means retry at once, and a future one is
    // capped at 1000000 seconds.
    const time_t when = curl_getdate(v.c_str(), nullptr);
    if (when < 0) return -1;
    return when <= now_unix ? 0 : static_cast<long>(std::min<int64_t>(when - now_unix, 1000000)) * 1000;
}

Exporter::Exporter(ExporterConfig config) : config_(std::move(config)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);  // before any thread uses curl
    if (!config_.out_dir.empty()) {
        const std::string path = config_.out_dir + "/otlp.jsonl";
        // Appending keeps the request log of earlier runs; a directory that cannot be written
        // fails construction with the path and system error.
        log_ = std::fopen(path.c_str(), "a");
        if (log_ == nullptr) throw std::runtime_error(path + ": " + std::strerror(errno));
    }
}

Exporter::~Exporter() {
    // stop joins both threads before the log file is closed, since the sender writes to it.
    stop();
    if (log_) std::fclose(log_);
}

void Exporter::start() {
    if (started_) return;
    started_ = true;
    write_status();  // readers find the file from the start
    assembler_thread_ = std::thread([this] { assemble_loop(); });
    sender_thread_ = std::thread([this] { send_loop(); });
}

void Exporter::accept(const std::string &document) {
    counters_.events_received++;
    {
        std::lock_guard<std::mutex> lock(events_mutex_);
        // A full queue or a stopping exporter drops the document and counts it instead of blocking
        // the caller.
        if (events_.size() >= config_.event_queue || stopping_events_) {
            counters_.events_dropped++;
            return;
        }
        events_.push_back(document);
    }
    events_ready_.notify_one();
}

void Exporter::stop() {
    if (!started_) return;
    started_ = false;
    {
        std::lock_guard<std::mutex> lock(spans_mutex_);
        // Setting the span stop flag and deadline first means the sender's retry wait wakes now
        // and every later attempt is measured against one deadline of at least two seconds.
        stopping_spans_ = true;
        deadline_ = Clock::now() + std::chrono::milliseconds(std::max(config_.timeout_ms, 2000L));
    }
    spans_ready_.notify_all();
    {
        std::lock_guard<std::mutex> lock(events_mutex_);
        stopping_events_ = true;
    }
    events_ready_.notify_all();
    // The assembler is joined first: its final pass flushes every open span into the queue and
    // sets assembly_done_, which lets the sender finish once the queue is empty.
    assembler_thread_.join();
    sender_thread_.join();
    write_status();
}

void Exporter::enqueue_span(Span &&span) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(spans_mutex_);
        // A full span queue drops the new span, not older ones.
        if (spans_.size() >= config_.span_queue) {
            counters_.spans_dropped++;
            return;
        }
        spans_.push_back(std::move(span));
        // The sender waits for a first span, then for a full batch.
        wake = spans_.size() == 1 || spans_.size() == config_.batch_spans;
    }
    if (wake) spans_ready_.notify_all();
}

void Exporter::assemble_loop() {
    // The assembler lives only on this thread; finished spans reach the sender through
    // enqueue_span.
    SpanAssembler assembler(config_.assembler, [this](Span &&span) { enqueue_span(std::move(span)); });
    std::deque<std::string> work;
    auto last_tick = Clock::now();
    for (;;) {
        bool stopping;
        {
            std::unique_lock<std::mutex> lock(events_mutex_);
            // The 200 ms timeout lets the loop run its once-a-second expiry even when no events
            // arrive.
            events_ready_.wait_for(lock, std::chrono::milliseconds(200),
                                   [this] { return !events_.empty() || stopping_events_; });
            // Swapping takes the whole queue at once, so documents are parsed without holding the
            // lock that accept needs.
            work.swap(events_);
            stopping = stopping_events_;
        }
        Event event;
        std::string error;
        for (const std::string &document : work) {
            if (!read_event(reinterpret_cast<const uint8_t *>(document.data()), document.size(), event, error)) {
                counters_.events_unreadable++;
                continue;
            }
            // Each event is stamped with the current monotonic time, not with its own timestamp.
            assembler.add(event, monotonic_ns());
        }
        work.clear();
        const auto now = Clock::now();
        // On stop every open span is flushed before the last expiry and status write.
        if (stopping) assembler.flush_all();
        if (stopping || now - last_tick >= std::chrono::seconds(1)) {
            last_tick = now;
            assembler.expire(monotonic_ns());
            const AssemblerCounters &c = assembler.counters();
            // Counters are copied into members so status_json can report them from outside the
            // assembler.
            assembled_spans_ = c.spans;
            incomplete_spans_ = c.incomplete_spans;
            orphan_events_ = c.orphan_events;
            ignored_events_ = c.ignored_events;
            open_tasks_ = assembler.open_tasks();
            write_status();
        }
        if (stopping) break;
    }
    {
        std::lock_guard<std::mutex> lock(spans_mutex_);
        // Set under the span mutex so the sender's wait predicate sees it together with the queue.
        assembly_done_ = true;
    }
    spans_ready_.notify_all();
}

void Exporter::send_loop() {
    // One handle for the thread's life: its connection is kept alive between batches.
    CURL *curl = curl_easy_init();
    for (;;) {
        std::vector<Span> batch;
        {
            std::unique_lock<std::mutex> lock(spans_mutex_);
            // Waits without timeout for a first span or the end of assembly; the loop ends only
            // when assembly is done and the queue is empty, so queued spans are still sent after
            // stop.
            spans_ready_.wait(lock, [this] { return !spans_.empty() || assembly_done_; });
            if (spans_.empty()) break;
            // Give a batch a moment to fill, unless we are winding down.
            spans_ready_.wait_for(lock, std::chrono::milliseconds(config_.batch_delay_ms), [this] {
                return spans_.size() >= config_.batch_spans || stopping_spans_ || assembly_done_;
            });
            // Takes at most batch_spans from the front, leaving the rest for the next round, which
            // starts without waiting because the queue is not empty.
            const size_t n = std::min(spans_.size(), config_.batch_spans);
            batch.reserve(n);
            for (size_t i = 0; i < n; i++) {
                batch.push_back(std::move(spans_.front()));
                spans_.pop_front();
            }
        }
        send_batch(curl, batch);
    }
    if (curl) curl_easy_cleanup(curl);
}

void Exporter::log_request(size_t spans, int attempt, long status, const std::string &outcome,
                           const std::string &detail, int64_t rejected) {
    // One JSON object per line with time, span count, attempt number, HTTP status (0 when none),
    // outcome and rejected count.
    std::string line = "{\"time\":\"" + utc_now_text() + "\",\"spans\":" + std::to_string(spans) +
                       ",\"attempt\":" + std::to_string(attempt) + ",\"status\":" + std::to_string(status) +
                       ",\"outcome\":\"" + outcome + "\",\"rejected\":" + std::to_string(rejected) + ",\"detail\":";
    append_json_string(line, detail);
    line += "}\n";
    // The log lock keeps lines whole, and each line is flushed so readers see it at once.
    std::lock_guard<std::mutex> lock(log_mutex_);
    if (log_) {
        std::fputs(line.c_str(), log_);
        std::fflush(log_);
    }
}

void Exporter::send_batch(void *handle, std::vector<Span> &batch) {
    CURL *curl = static_cast<CURL *>(handle);
    const Scope scope;
    // Encoding and compression happen once per batch; every retry posts the same bytes.
    const std::string encoded = config_.json ? encode_json(batch, scope) : encode_protobuf(batch, scope);
    std::string body;
    const bool compressed = config_.gzip && gzip(encoded, body);
    if (!compressed) body = encoded;
    // Without a curl handle the batch counts as failed at attempt 0, with no retry.
    if (curl == nullptr) {
        counters_.spans_failed += batch.size();
        log_request(batch.size(), 0, 0, "failed", "cannot create an HTTP client", 0);
        return;
    }
    curl_slist *headers = nullptr;
    headers = curl_slist_append(
        headers, config_.json ? "Content-Type: application/json" : "Content-Type: application/x-protobuf");
    if (compressed) headers = curl_slist_append(headers, "Content-Encoding: gzip");
    // An empty Expect header stops libcurl from sending Expect: 100-continue and waiting for the
    // server's go-ahead on larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    for (const std::string &h : config_.headers) headers = curl_slist_append(headers, h.c_str());

    std::mt19937_64 random(std::random_device{}());
    const size_t n = batch.size();
    for (int attempt = 1;; attempt++) {
        {
            std::lock_guard<std::mutex> lock(spans_mutex_);
            // Once stopping and past the deadline, the batch fails without another request.
            if (stopping_spans_ && Clock::now() >= deadline_) {
                counters_.spans_failed += n;
                log_request(n, attempt, 0, "failed", "shutting down", 0);
                break;
            }
        }
        Response response;
        char error_text[CURL_ERROR_SIZE] = "";
        // Resetting clears the previous attempt's options while the handle keeps its open
        // connections.
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, config_.url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // NOSIGNAL keeps libcurl from using signals for timeouts, which a multithreaded program
        // needs.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy this body, so it must live through curl_easy_perform, which it
        // does as a local of this method.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "corvatide-collector");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, config_.timeout_ms);
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
        if (!config_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config_.ca_file.c_str());

        const CURLcode rc = curl_easy_perform(curl);
        counters_.requests++;
        long status = 0;
        if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        long retry_after = -1;
        std::string detail;
        if (rc != CURLE_OK) {
            detail = *error_text ? error_text : curl_easy_strerror(rc);
        } else if (status >= 200 && status < 300) {
            PartialSuccess partial;
            const bool read = config_.json ? decode_response_json(response.body, partial)
                                           : decode_response_protobuf(response.body, partial);
            // An unreadable answer counts as full success; a rejected count outside 0..n is
            // clamped, so 150 of 100 becomes 100 rejected and 0 exported.
            const int64_t rejected = read ? std::clamp<int64_t>(partial.rejected_spans, 0, int64_t(n)) : 0;
            counters_.spans_exported += n - static_cast<size_t>(rejected);
            counters_.spans_rejected += static_cast<uint64_t>(rejected);
            const bool is_partial = read && (rejected > 0 || !partial.error_message.empty());
            if (is_partial) {
                std::cerr << "corvatide-collector: otlp: partial success: " << rejected << " of " << n
                          << " spans rejected: " << partial.error_message << std::endl;
            }
            log_request(n, attempt, status, is_partial ? "partial" : "ok", partial.error_message, rejected);
            break;
        } else {
            detail = response.body.substr(0, 512);
            if (!retryable_status(status)) {
                counters_.spans_failed += n;
                std::cerr << "corvatide-collector: otlp: backend answered " << status << ", " << n
                          << " spans dropped: " << detail << std::endl;
                log_request(n, attempt, status, "failed", detail, 0);
                break;
            }
            // Retry-After is read only for retryable statuses; -1 means none usable.
            retry_after = parse_retry_after(response.retry_after, static_cast<int64_t>(std::time(nullptr)));
        }
        // A transport failure or a status that asks to come back later.
        bool give_up = attempt >= config_.max_attempts;
        // Transport errors reach here too, with no Retry-After, so they back off exponentially.
        const long delay = retry_delay_ms(config_, attempt, retry_after, random);
        const auto wake = Clock::now() + std::chrono::milliseconds(delay);
        {
            std::unique_lock<std::mutex> lock(spans_mutex_);
            // During stop, a wait that would end past the deadline is not started.
            if (stopping_spans_ && wake > deadline_) give_up = true;
        }
        if (give_up) {
            counters_.spans_failed += n;
            std::cerr << "corvatide-collector: otlp: giving up on " << n << " spans after " << attempt
                      << " attempts: " << (status ? std::to_string(status) : detail) << std::endl;
            log_request(n, attempt, status, "failed", detail, 0);
            break;
        }
        counters_.retries++;
        // Each attempt that will be repeated is logged, noting when the server's Retry-After set
        // the delay.
        log_request(n, attempt, status, "retry", detail + (retry_after >= 0 ? " (Retry-After)" : ""), 0);
        std::unique_lock<std::mutex> lock(spans_mutex_);
        // Waits until the retry time, ending early when stop begins so the deadline check runs at
        // once.
        spans_ready_.wait_until(lock, wake, [this] { return stopping_spans_; });
    }
    curl_slist_free_all(headers);
}

std::string Exporter::status_json() const {
    const struct {
        const char *name;
        uint64_t value;
    } fields[] = {{"eventsReceived", counters_.events_received},
                  {"eventsDropped", counters_.events_dropped},
                  {"eventsUnreadable", counters_.events_unreadable},
                  {"spans", assembled_spans_},
                  {"incompleteSpans", incomplete_spans_},
                  {"orphanEvents", orphan_events_},
                  {"ignoredEvents", ignored_events_},
                  {"openTasks", open_tasks_},
                  {"spansDropped", counters_.spans_dropped},
                  {"spansExported", counters_.spans_exported},
                  {"spansRejected", counters_.spans_rejected},
                  {"spansFailed", counters_.spans_failed},
                  {"requests", counters_.requests},
                  {"retries", counters_.retries}};
    std::string out = "{";
    for (const auto &f : fields) {
        // A comma goes before every field but the first, since out then holds only the opening
        // brace.
        if (out.size() > 1) out += ',';
        out += std::string("\"") + f.name + "\":" + std::to_string(f.value);
    }
    return out + "}";
}

void Exporter::write_status() {
    if (config_.out_dir.empty()) return;
    // Written to a temporary file then renamed over the target, so on POSIX readers see the old or
    // the new status, never a half-written one.
    const std::string path = config_.out_dir + "/otlp-status.json", tmp = path + ".tmp";
    std::FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    const std::string text = status_json() + "\n";
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace corvatide::collector::otlp
