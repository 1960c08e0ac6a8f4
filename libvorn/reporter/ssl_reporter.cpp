#define VORN_LOG_UNIT "reporter/ssl"
#include "reporter/ssl_reporter_private.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "base/assert_private.h"
#include "base/recycle_queue_private.h"
#include "lifecycle/reporter_registry_private.h"
#include "vorn/debug.h"
#include "vorn/init.h"
#include "vorn/settings.h"
#include "vorn/ssl_reporter.h"
#include "vorn/version.h"

VornSslTiming vorn_ssl_timing;

namespace {

constexpr uint32_t kExtTag = 0x200001;

// The reporter's configuration after defaults and option checks.
struct SslConfig {
    std::string host = kVornDefaultCollectorHost;
    int port = kVornDefaultPort;
    std::string service_key = "missing-service-key";
    std::string trusted_path = "/tmp/corvatide/trusted.pem";
    std::string logname;
    std::string hostname_alias;
    int bufsize = 1000;
    int max_transactions = 200;
    int flush_max_wait_time = 5000;     // ms
    int events_flush_interval = 2;      // s
    int events_flush_batchsize = 2000;  // KB
    int ec2_metadata_timeout = 1000;    // ms
    int histogram_precision = 2;
    bool spans_enabled = true;
    int debug_level = -2;  // -2: leave the logger alone
};

void take_text(const char *from, std::string &to) {
    if (from) to = from;
}

// The library writes each warning's call site once, so every option has its own.
// -1 asks for the default quietly; other values below `minimum` are reported.
#define VORN_TAKE_AT_LEAST(option, field, minimum, message, fallback)                                                 \
    do {                                                                                                              \
        int value_ = options->option;                                                                                 \
        if (value_ >= (minimum)) {                                                                                    \
            config.field = value_;                                                                                    \
        } else {                                                                                                      \
            if (value_ != -1) VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING, message, value_, fallback); \
            config.field = fallback;                                                                                  \
        }                                                                                                             \
    } while (0)

SslConfig read_options(const vorn_init_options_t *options) {
    SslConfig config;
    if (!options) return config;
    vorn_ssl_parse_collector(options->collector, config.host, config.port);
    take_text(options->logname, config.logname);
    take_text(options->service_key, config.service_key);
    take_text(options->trustedpath, config.trusted_path);
    take_text(options->hostname_alias, config.hostname_alias);
    VORN_TAKE_AT_LEAST(bufsize, bufsize, 0, "Buffer size '%d' not valid - using default %d", 1000);
    VORN_TAKE_AT_LEAST(max_transactions, max_transactions, 0, "Max transaction '%d' not valid - using default %d", 200);
    VORN_TAKE_AT_LEAST(max_flush_wait_time, flush_max_wait_time, 0,
                       "Flush max wait time '%d' not valid - using default %d", 5000);
    VORN_TAKE_AT_LEAST(events_flush_interval, events_flush_interval, 0,
                       "Events flush interval '%d' not valid - using default %d", 2);
    // A batch limit of 0 KB is never reached: nothing would ever be posted.
    VORN_TAKE_AT_LEAST(events_flush_batchsize, events_flush_batchsize, 1,
                       "Events flush batch size '%d' not valid - using default %d", 2000);

    int timeout = options->ec2_metadata_timeout;
    if (timeout > 3000) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING,
                      "EC2 metadata timeout '%d' exceeds max value of 3000 - using default %d", timeout, 1000);
        timeout = 1000;
    } else if (timeout < 0) {
        if (timeout != -1)
            VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING,
                          "EC2 metadata timeout '%d' not valid - using default %d", timeout, 1000);
        timeout = 1000;
    }
    config.ec2_metadata_timeout = timeout;
    config.histogram_precision = options->histogram_precision < 0 ? 2 : options->histogram_precision;
    config.spans_enabled = options->trace_metrics != 0;
    config.debug_level = std::max(options->debug_level, -2);
    return config;
}

// How often a flush looks again at a connect under way.
constexpr int kFlushRecheckMs = 20;

// How long stop() gives cut-off senders past its deadline.
constexpr int kStopGraceMs = 20;

// A sender left running executes this library's code until it ends, and a
// host may unload the library meanwhile (PHP unloads its extensions after
// module end): the library is made permanent instead.
void keep_code_mapped() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&keep_code_mapped), &info) != 0 && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

vorn_ssl_reporter *as_reporter(void *instance) {
    return static_cast<vorn_ssl_reporter *>(instance);
}

}  // namespace

static void fill_operations(vorn_reporter_t *reporter) {
    reporter->event_ready = vorn_reporter_ssl_event_ready;
    reporter->profiling_ready = vorn_reporter_ssl_profiling_ready;
    reporter->status_ready = vorn_reporter_ssl_status_ready;
    reporter->span_ready = vorn_reporter_ssl_span_ready;
    reporter->is_within_limit = vorn_reporter_ssl_is_winthin_limit;
    reporter->custom_metric_ready = vorn_reporter_ssl_custom_metric_ready;
    reporter->send = vorn_reporter_ssl_send;
    reporter->send_owned = vorn_reporter_ssl_send_owned;
    reporter->send_span = vorn_reporter_ssl_send_span;
    reporter->send_http_span = vorn_reporter_ssl_send_http_span;
    reporter->add_custom_metric = vorn_reporter_ssl_add_custom_metric;
    reporter->destroy = vorn_reporter_ssl_destroy;
    reporter->get_server_response = vorn_reporter_ssl_get_server_response;
    reporter->get_profiling_interval = vorn_reporter_ssl_get_profiling_interval;
}

corvatide::HostProbeOptions vorn_ssl_host_probe_options(int ec2_metadata_timeout_ms) {
    corvatide::HostProbeOptions options;
    options.metadata_timeout_ms = ec2_metadata_timeout_ms;
    // Remembered for the process: a php-fpm worker starts with a cleared
    // environment and builds its own reporter after the fork, and must still
    // use what the master was given.
    static std::mutex remembered_mutex;
    static std::string remembered;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(remembered_mutex);
        const char *address = std::getenv("CORVATIDE_EC2_METADATA_ADDRESS");
        if (address && address[0]) remembered = address;
        text = remembered;
    }
    if (!text.empty()) {
        size_t colon = text.rfind(':');
        options.metadata_address = text.substr(0, colon);
        if (colon != std::string::npos) {
            char *end = nullptr;
            long port = std::strtol(text.c_str() + colon + 1, &end, 10);
            if (end && *end == '\0' && port > 0 && port <= 65535) options.metadata_port = static_cast<uint16_t>(port);
        }
    }
    return options;
}

void vorn_ssl_parse_collector(const char *address, std::string &host, int &port) {
    if (!address || !address[0]) return;
    std::string text = address;
    size_t scheme = text.find("://");
    if (scheme != std::string::npos) text.erase(0, scheme + 3);
    size_t end = text.find(':');
    bool port_follows = end != std::string::npos;
    if (!port_follows) end = text.find('/');
    if (end == std::string::npos) end = text.find('?');
    if (end == std::string::npos) end = text.size();
    host = text.substr(0, std::min<size_t>(end, 99));
    port = kVornDefaultPort;
    if (port_follows) {
        int parsed;
        if (std::sscanf(text.c_str() + end, ":%d", &parsed) == 1) port = parsed;
    }
}

std::string vorn_ssl_collector_problem(const char *address) {
    if (!address || !address[0]) return std::string();
    std::string text = address;
    size_t scheme = text.find("://");
    if (scheme != std::string::npos) text.erase(0, scheme + 3);
    size_t end = text.find_first_of(":/?");
    if (end == std::string::npos) end = text.size();
    if (end == 0) return "no host name";
    if (end > 99) return "host name longer than 99 characters";
    for (size_t at = 0; at < end; ++at) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_')
            return "a host name holds letters, digits, '-', '.' and '_' only";
    }
    if (text[end] != ':') return std::string();
    size_t digits = end + 1;
    size_t after = text.find_first_not_of("0123456789", digits);
    if (after == std::string::npos) after = text.size();
    if (after == digits || (after < text.size() && text[after] != '/' && text[after] != '?'))
        return "the port is not a number";
    if (after - digits > 5 || std::stoi(text.substr(digits, after - digits)) < 1 ||
        std::stoi(text.substr(digits, after - digits)) > 65535)
        return "the port is not from 1 to 65535";
    return std::string();
}

std::string vorn_ssl_masked_service_key(const std::string &key) {
    if (key.size() <= 20) return key;
    size_t colon = key.rfind(':');
    if (colon == std::string::npos) return key.substr(0, 4) + "...";
    // A colon close to the start must not make the visible parts overlap.
    size_t keep_from = std::max<size_t>(4, colon >= 4 ? colon - 4 : 0);
    return key.substr(0, 4) + "..." + key.substr(keep_from);
}

void vorn_service_key_masked(const char *key, char *out, size_t size) {
    if (!out || size == 0) return;
    std::snprintf(out, size, "%s", vorn_ssl_masked_service_key(key ? key : "").c_str());
}

// ---------------------------------------------------------------------------
// Life of the object

vorn_ssl_reporter::vorn_ssl_reporter(const std::string &service_key, const std::string &hostname_alias,
                                     int max_transactions, int flush_max_wait_time, int events_flush_interval,
                                     int events_flush_batchsize, int ec2_metadata_timeout, int bufsize,
                                     std::shared_ptr<VornTlsSetup> tls, bool start_senders)
    : timing_(vorn_ssl_timing),
      tls_(std::move(tls)),
      events_(static_cast<size_t>(bufsize) * 10),
      profiling_(static_cast<size_t>(bufsize) * 10),
      status_(static_cast<size_t>(bufsize)),
      spans_(static_cast<size_t>(bufsize)),
      custom_queue_(static_cast<size_t>(bufsize)),
      host_(kVornDefaultCollectorHost),
      host_probes_(vorn_ssl_host_probe_options(ec2_metadata_timeout)),
      events_flush_interval_(events_flush_interval),
      events_flush_interval_configured_(events_flush_interval),
      pid_(getpid()),
      service_key_(service_key),
      hostname_alias_(hostname_alias),
      max_transactions_(max_transactions),
      flush_max_wait_time_(flush_max_wait_time),
      events_flush_batchsize_(events_flush_batchsize),
      ec2_metadata_timeout_(ec2_metadata_timeout),
      settings_manager_(std::make_shared<VornSettingsManager2>(service_key)),
      metrics_(max_transactions) {
    if (!start_senders) return;
    // The senders take no signals: the host's handlers (php-fpm's graceful
    // stop among them) run on the host's own threads, and a process-directed
    // signal a host thread blocks stays pending instead of landing here. They
    // inherit the mask of the thread that creates them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        event_sender_ = std::thread(&vorn_ssl_reporter::eventSender, this);
        metric_sender_ = std::thread(&vorn_ssl_reporter::metricSender, this);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        disconnect();  // the event sender must not outlive a failed construction
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The senders take no signals: the host's handlers (php-fpm's graceful stop
// among them) run on the host's own threads. They inherit the mask of the
// thread that creates them.
void vorn_ssl_reporter::startSender(std::thread &thread, void (vorn_ssl_reporter::*body)(),
                                    std::shared_ptr<vorn_ssl_reporter> keep) {
    {
        std::lock_guard<std::mutex> lock(life_mutex_);
        running_++;
    }
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        // `keep` is released when the thread's function returns: after
        // senderEnded(), possibly as the reporter's last reference.
        thread = std::thread([this, body, keep]() {
            (this->*body)();
            senderEnded();
        });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        senderEnded();
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void vorn_ssl_reporter::senderEnded() {
    {
        std::lock_guard<std::mutex> lock(life_mutex_);
        running_--;
    }
    life_cv_.notify_all();
}

std::shared_ptr<vorn_ssl_reporter> vorn_ssl_reporter::create(const std::string &service_key,
                                                             const std::string &hostname_alias, int max_transactions,
                                                             int flush_max_wait_time, int events_flush_interval,
                                                             int events_flush_batchsize, int ec2_metadata_timeout,
                                                             int bufsize, std::shared_ptr<VornTlsSetup> tls,
                                                             const std::string &host, int port) {
    std::shared_ptr<vorn_ssl_reporter> reporter(
        new vorn_ssl_reporter(service_key, hostname_alias, max_transactions, flush_max_wait_time, events_flush_interval,
                              events_flush_batchsize, ec2_metadata_timeout, bufsize, std::move(tls), false));
    // Before the senders start: the event sender connects as soon as it
    // runs, and must never try the built-in collector instead of this one.
    reporter->setSocketParams(host, port);
    try {
        reporter->startSender(reporter->event_sender_, &vorn_ssl_reporter::eventSender, reporter);
        reporter->startSender(reporter->metric_sender_, &vorn_ssl_reporter::metricSender, reporter);
    } catch (...) {
        // The event sender must not outlive a failed start.
        reporter->stop(Clock::now() + std::chrono::milliseconds(reporter->timing_.recv_timeout_ms));
        throw;
    }
    return reporter;
}

void vorn_ssl_reporter::signalStop() {
    events_.close();
    profiling_.close();
    status_.close();
    {
        std::lock_guard<std::mutex> lock(pause_mutex_);
        stopping_ = true;
        metrics_stop_ = true;
    }
    pause_cv_.notify_all();
    // A read waiting for a collector that stopped answering returns now.
    event_connection_.cut->cut();
    metric_connection_.cut->cut();
}

uint64_t vorn_ssl_reporter::stop(Clock::time_point deadline) {
    signalStop();
    // Past the deadline the senders still get a moment: with their sockets
    // cut they end within microseconds unless a name look-up or a TCP
    // connect holds them.
    deadline = std::max(deadline, Clock::now() + std::chrono::milliseconds(kStopGraceMs));
    bool ended;
    {
        std::unique_lock<std::mutex> lock(life_mutex_);
        ended = life_cv_.wait_until(lock, deadline, [this] { return running_ == 0; });
    }
    uint64_t undelivered = events_.occupancy() + profiling_.occupancy() + status_.occupancy() + held_count_.load();
    if (ended) {
        for (std::thread *sender : {&event_sender_, &metric_sender_})
            if (sender->joinable()) sender->join();
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "STOPPING: SSL Reporter sender thread terminated");
    } else {
        // Each sender holds the reporter: the last one to end deletes it.
        for (std::thread *sender : {&event_sender_, &metric_sender_})
            if (sender->joinable()) sender->detach();
        keep_code_mapped();
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "STOPPING: SSL Reporter sender thread left running");
    }
    return undelivered;
}

vorn_ssl_reporter::~vorn_ssl_reporter() {
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "STOPPING: SSL Reporter destructor entered");
    disconnect();
}

void vorn_ssl_reporter::disconnect() {
    signalStop();
    bool joined = false;
    for (std::thread *sender : {&event_sender_, &metric_sender_}) {
        if (!sender->joinable()) continue;
        if (sender->get_id() == std::this_thread::get_id()) {
            // The library form: a sender let go of the last reference.
            sender->detach();
        } else {
            sender->join();
        }
        joined = true;
    }
    if (joined) VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "STOPPING: SSL Reporter sender thread terminated");
}

int vorn_ssl_reporter::closeSockets() {
    int fd = event_connection_.fd.exchange(-1);
    int rc = 0;
    if (fd > 0) rc = ::close(fd);
    if (rc != 0) return rc;
    fd = metric_connection_.fd.exchange(-1);
    if (fd > 0) rc = ::close(fd);
    return rc;
}

void vorn_ssl_reporter::pause(int ms) {
    std::unique_lock<std::mutex> lock(pause_mutex_);
    pause_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void vorn_ssl_reporter::startPause(int ms) {
    std::unique_lock<std::mutex> lock(pause_mutex_);
    pause_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_ || doFlushEvents_.load(); });
}

// ---------------------------------------------------------------------------
// Producers' side

namespace {
RecycleQueue<256> message_blocks;
}  // namespace

void *vorn_ssl_message_block_take() {
    return message_blocks.take();
}

bool vorn_ssl_message_block_put(void *block) {
    return message_blocks.put(block);
}

vorn_ssl_reporter::StringQueue *vorn_ssl_reporter::queueFor(int channel) {
    return channel == VORN_CHANNEL_EVENT       ? &events_
           : channel == VORN_CHANNEL_STATUS    ? &status_
           : channel == VORN_CHANNEL_PROFILING ? &profiling_
                                               : nullptr;
}

int vorn_ssl_reporter::send(int channel, const char *data, size_t length) {
    StringQueue *queue = queueFor(channel);
    if (!queue) return 0;
    queue->push(QueuedMessage::copyOf(data, length));
    return static_cast<int>(length);
}

int vorn_ssl_reporter::sendOwned(int channel, char *data, size_t length) {
    StringQueue *queue = queueFor(channel);
    if (!queue) {
        std::free(data);
        return 0;
    }
    std::shared_ptr<QueuedMessage> message;
    try {
        message = QueuedMessage::make(data, length);
    } catch (const std::bad_alloc &) {
        std::free(data);
        throw;
    }
    queue->push(std::move(message));
    return static_cast<int>(length);
}

template <typename Queue>
int vorn_ssl_reporter::isReady(Queue &queue, std::atomic<bool> &ready, const char *name) {
    if (queue.isClosed()) {
        ready = false;
        return 0;
    }
    size_t limit = queue.capacity() - 1;
    size_t occupancy = queue.occupancy();
    size_t free_slots = limit - std::min(occupancy, limit);
    // Hysteresis: not ready at one free slot, ready again at two.
    if (!ready) {
        if (free_slots < 2) return 0;
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "%s: Send queue ready at %lu/%lu", name,
                 static_cast<unsigned long>(occupancy), static_cast<unsigned long>(limit));
        ready = true;
        return 1;
    }
    if (free_slots > 1) return 1;
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "%s: Send queue limit reached at %lu/%lu", name,
             static_cast<unsigned long>(occupancy), static_cast<unsigned long>(limit));
    ready = false;
    return 0;
}

int vorn_ssl_reporter::isEventQueueReady() {
    return isReady(events_, events_ready_, "Events");
}
int vorn_ssl_reporter::isProfilingQueueReady() {
    return isReady(profiling_, profiling_ready_, "Profiling");
}
int vorn_ssl_reporter::isStatusQueueReady() {
    return isReady(status_, status_ready_, "Status");
}
int vorn_ssl_reporter::isSpanQueueReady() {
    return isReady(spans_, span_ready_, "Span");
}
int vorn_ssl_reporter::isCustomMetricQueueReady() {
    return isReady(custom_queue_, custom_ready_, "CustomMetrics");
}

int vorn_ssl_reporter::sendSpan(int type, const char *service_name, const char *transaction, int64_t duration_us,
                                int status, const char *method, int has_error) {
    if (spans_disabled_) return 0;
    if (!spans_.push(type, service_name, transaction, duration_us, status, method, has_error != 0)) return 0;
    // At high request rates one drain per pause is not enough: wake the
    // metric sender once the queue is half full, before spans are dropped.
    if (spans_.occupancy() * 2 >= spans_.capacity() && !span_wake_.exchange(true)) {
        { std::lock_guard<std::mutex> lock(pause_mutex_); }
        pause_cv_.notify_all();
    }
    return 0;
}

int vorn_ssl_reporter::getServerResponse() {
    int response;
    {
        std::lock_guard<std::mutex> lock(response_mutex_);
        response = server_response_;
    }
    // Before the first answer, a settings connect not worth waiting for
    // counts as no connection: a readiness wait ends instead of holding the
    // host's start to its whole bound.
    if (response == 0 && connectStalled(metric_connection_)) return 5;
    return response;
}

void vorn_ssl_reporter::setServerResponse(int code) {
    {
        std::lock_guard<std::mutex> lock(response_mutex_);
        server_response_ = code;
    }
    // A refused key or an unreachable collector ends a readiness wait.
    vorn_readiness_changed();
}

int vorn_ssl_reporter::getProfilingInterval() {
    std::lock_guard<std::mutex> lock(profiling_interval_mutex_);
    return profiling_interval_;
}

void vorn_ssl_reporter::setSocketParams(const std::string &host, int port) {
    std::lock_guard<std::mutex> lock(socket_params_mutex_);
    host_ = host;
    port_ = port;
}

void vorn_ssl_reporter::getSocketParams(std::string &host, int &port) {
    std::lock_guard<std::mutex> lock(socket_params_mutex_);
    host = host_;
    port = port_;
}

void vorn_ssl_reporter::setHistogramPrecision(int precision) {
    metrics_.setHistogramPrecision(precision);
}

void vorn_ssl_reporter::flushProgress() {
    { std::lock_guard<std::mutex> lock(flush_mutex_); }
    flush_cv_.notify_all();
}

bool vorn_ssl_reporter::flushBusy() const {
    return (doFlushEvents_.load() && !events_.isClosed() && linkUsable(event_connection_)) ||
           (doFlushMetrics_.load() && !metricSenderStopping() && linkUsable(metric_connection_));
}

bool vorn_ssl_reporter::flush(int timeout_ms) {
    // A forked child has no senders to wait for.
    if (getpid() != pid_) return !doFlushEvents_.load() && !doFlushMetrics_.load();
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    // Nothing queued and nothing in the event sender's hands: nothing to wait
    // for there, connected or not.
    bool events_idle = events_.isEmpty() && profiling_.isEmpty() && !holding_.load();
    // A refused service key or too many redirects stopped the event sender:
    // what is queued will never drain, so do not wait for it.
    bool events_stopped = events_.isClosed() || profiling_.isClosed();
    if (!events_idle && !events_stopped) {
        doFlushEvents_ = true;
        // The event sender may be in its pause between cycles, or still in
        // its start pause (a worker that lived a few milliseconds).
        events_.kick();
        { std::lock_guard<std::mutex> lock(pause_mutex_); }
        pause_cv_.notify_all();
    }
    // The metric sender builds and posts a metrics message at once.
    if (!metricSenderStopping()) {
        doFlushMetrics_ = true;
        {
            std::lock_guard<std::mutex> lock(pause_mutex_);
            flush_wake_ = true;
        }
        pause_cv_.notify_all();
    }
    // A collector known unreachable (refused, unresolvable, TLS failure, a
    // call that timed out) is not waited for: the senders only retry it later.
    // A connect under way becomes not worth waiting for with time alone,
    // which no sender signals: look again now and then.
    {
        std::unique_lock<std::mutex> lock(flush_mutex_);
        while (flushBusy()) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            flush_cv_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(kFlushRecheckMs)));
        }
    }
    if (events_stopped && !events_idle) return false;
    // Without a connection the metrics message stays pending for the next
    // one, as when the metric sender finds no connection itself.
    return !doFlushEvents_.load() &&
           !(doFlushMetrics_.load() && !metricSenderStopping() && linkUsable(metric_connection_));
}

// ---------------------------------------------------------------------------
// C entry points

extern "C" {

int vorn_reporter_init_ssl(vorn_reporter_t *reporter, const vorn_init_options_t *options) {
    VORN_ASSERT(reporter);
    SslConfig config = read_options(options);
    std::memset(reporter, 0, sizeof *reporter);
    vorn_ensure_init();

    if (config.debug_level != -2) vorn_debug_log_level_set(-1, config.debug_level);
    // An address that cannot be meant as it is written is not guessed at:
    // cut or read as another host it would make the start-up wait for a
    // collector that was never asked for.
    std::string collector_problem = vorn_ssl_collector_problem(options ? options->collector : nullptr);
    if (!collector_problem.empty()) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING,
                      "Collector address '%.120s' not valid: %s - the reporter is not started", options->collector,
                      collector_problem.c_str());
        return VORN_SSL_INIT_BAD_COLLECTOR;
    }
    if (!config.logname.empty() && vorn_debug_log_to_file(config.logname.c_str()) != 0) {
        int err = errno;
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING,
                      "Failed to open diagnostic log file '%s' -> errno=%d(%s)", config.logname.c_str(), err,
                      std::strerror(err));
    }
    VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_INFO,
                  ">> SSL Reporter using host='%s' port='%d' log='%s' clientid='%s' buf=%d maxTransactions='%d' "
                  "flushMaxWaitTime='%d' eventsFlushInterval='%d' eventsFlushBatchSize='%d'",
                  config.host.c_str(), config.port, config.logname.c_str(),
                  vorn_ssl_masked_service_key(config.service_key).c_str(), config.bufsize, config.max_transactions,
                  config.flush_max_wait_time, config.events_flush_interval, config.events_flush_batchsize);

    std::srand(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(std::time(nullptr)));
    // A collector that hangs up must not kill the host process through a write.
    std::signal(SIGPIPE, SIG_IGN);

    if (vorn_settings_init_local() != 0)
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING,
                      "Failed to initialize settings for local operation.");

    std::shared_ptr<VornTlsSetup> tls;
    int rc = vorn_ssl_factory_for_process(config.trusted_path, tls);
    if (rc != VORN_SSL_SETUP_OK) return rc;

    std::shared_ptr<vorn_ssl_reporter> owner;
    try {
        owner = vorn_ssl_reporter::create(config.service_key, config.hostname_alias, config.max_transactions,
                                          config.flush_max_wait_time, config.events_flush_interval,
                                          config.events_flush_batchsize, config.ec2_metadata_timeout, config.bufsize,
                                          tls, config.host, config.port);
    } catch (const std::exception &e) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING, "Failed to create an SSL reporter - %s", e.what());
        return VORN_SSL_INIT_REPORTER_FAILED;
    } catch (...) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING,
                      "Failed to create an SSL reporter - reporter init failed");
        return VORN_SSL_INIT_REPORTER_FAILED;
    }
    vorn_ssl_reporter *ssl = owner.get();
    if (!config.spans_enabled) ssl->disableSpan();
    ssl->setHistogramPrecision(config.histogram_precision);
    if (vorn_settings_get(VORN_SETTINGS_TYPE_DEFAULT_SAMPLE_RATE, "", nullptr) == nullptr) ssl->startNow();

    auto *ext = static_cast<vorn_reporter_ext_t *>(std::calloc(1, sizeof(vorn_reporter_ext_t)));
    char *name = ext ? strdup("ssl") : nullptr;
    if (!ext || !name) {
        std::free(ext);
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING,
                      "Failed to create an extended reporter structure for SSL - reporter init failed");
        owner->stop(vorn_ssl_reporter::Clock::now());
        fill_operations(reporter);
        return VORN_SSL_INIT_NO_EXTENDED_RECORD;
    }
    ext->magic = VORN_REPORTER_EXT_MAGIC;
    ext->tag = kExtTag;
    ext->name = name;
    ext->context = ssl;
    ssl->ext = ext;
    ssl->self_ = std::move(owner);

    reporter->context = ext;
    fill_operations(reporter);
    return 0;
}

int vorn_reporter_ssl_event_ready(void *instance) {
    vorn_ssl_reporter *ssl = as_reporter(instance);
    if (!ssl) return 1;
    size_t limit = ssl->getQueueSize() - 1;
    vorn_internal_stats_set_event_queue_free(static_cast<int>(limit - std::min(limit, ssl->getQueueLength())));
    return ssl->isEventQueueReady();
}

int vorn_reporter_ssl_profiling_ready(void *instance) {
    return instance ? as_reporter(instance)->isProfilingQueueReady() : 1;
}

int vorn_reporter_ssl_status_ready(void *instance) {
    return instance ? as_reporter(instance)->isStatusQueueReady() : 1;
}

int vorn_reporter_ssl_span_ready(void *instance) {
    return instance ? as_reporter(instance)->isSpanQueueReady() : 1;
}

int vorn_reporter_ssl_is_winthin_limit(void *instance, const char *service_name, const char *transaction_name) {
    return instance ? as_reporter(instance)->isWithinLimit(service_name, transaction_name) : 0;
}

int vorn_reporter_ssl_custom_metric_ready(void *instance) {
    return instance ? as_reporter(instance)->isCustomMetricQueueReady() : 1;
}

int vorn_reporter_ssl_send_span(void *instance, const char *service_name, const char *transaction_name,
                                long duration_us) {
    if (!instance) return 0;
    try {
        return as_reporter(instance)->sendSpan(corvatide::kSpanTypePlain, service_name, transaction_name, duration_us,
                                               0, nullptr, 0);
    } catch (const std::bad_alloc &) {
        return 0;  // the span is lost, the request goes on
    }
}

int vorn_reporter_ssl_send_http_span(void *instance, const char *service_name, const char *transaction_name,
                                     long duration_us, int status, const char *method, int has_error) {
    if (!instance) return 0;
    try {
        return as_reporter(instance)->sendSpan(corvatide::kSpanTypeHttp, service_name, transaction_name, duration_us,
                                               status, method, has_error);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int vorn_reporter_ssl_add_custom_metric(void *instance, const char *name, double value, int count, int host_tag,
                                        const char *service_name, int is_summary, const vorn_metric_tag *tags,
                                        size_t tags_count) {
    if (!instance) return 0;
    try {
        return as_reporter(instance)->addCustomMetric(name, value, count, host_tag, service_name, is_summary, tags,
                                                      tags_count);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int vorn_reporter_ssl_send(void *instance, int channel, const char *data, size_t length) {
    if (!instance || !data) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Unable to send - invalid parameters");
        return -1;
    }
    try {
        return as_reporter(instance)->send(channel, data, std::min(length, kVornMaxMessageLength));
    } catch (const std::bad_alloc &) {
        // Out of memory for the copy: the message is lost, the caller goes on.
        return -1;
    }
}

int vorn_reporter_ssl_send_owned(void *instance, int channel, char *data, size_t length) {
    if (!instance || !data) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "Unable to send - invalid parameters");
        std::free(data);
        return -1;
    }
    try {
        return as_reporter(instance)->sendOwned(channel, data, std::min(length, kVornMaxMessageLength));
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int vorn_reporter_ssl_destroy(void *instance) {
    vorn_ssl_reporter *ssl = as_reporter(instance);
    if (!ssl) return 0;
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "STOPPING: Deleting SSL reporter");
    if (getpid() != ssl->getPid()) {
        // Inherited through fork: the threads stayed with the parent, and a TLS
        // shutdown from here would end the parent's session.
        if (ssl->closeSockets() != 0)
            VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING, "Could not close sockets");
        return 1;
    }
    // The whole shut-down, flush and stop, fits in the flush time.
    const int wait = std::max(ssl->getFlushMaxWaitTime(), 0);
    const auto deadline = vorn_ssl_reporter::Clock::now() + std::chrono::milliseconds(wait);
    if (wait > 0 && !ssl->flush(wait) && vorn_ssl_reporter::Clock::now() >= deadline)
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR,
                      "Failed to flush data before timeout of %d ms reached!", wait);
    vorn_reporter_ext_t *ext = ssl->ext;
    std::shared_ptr<vorn_ssl_reporter> owner = std::move(ssl->self_);
    const uint64_t dropped = ssl->stop(deadline);
    if (dropped != 0)
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING,
                 "STOPPING: %llu message(s) not delivered to the collector - dropped",
                 static_cast<unsigned long long>(dropped));
    // Deletes the reporter, unless a sender left running still holds it.
    owner.reset();
    if (ext) {
        std::free(const_cast<char *>(ext->name));
        std::free(ext);
    }
    return 1;
}

int vorn_reporter_ssl_get_server_response(void *instance) {
    return instance ? as_reporter(instance)->getServerResponse() : 0;
}

int vorn_reporter_ssl_get_profiling_interval(void *instance) {
    return instance ? as_reporter(instance)->getProfilingInterval() : -1;
}

}  // extern "C"
