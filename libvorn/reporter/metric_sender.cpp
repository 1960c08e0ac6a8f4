// Runs the SSL reporter's metrics thread. metricSender waits out a short start, then repeats
// metricSenderCycle until stopped. Each cycle reads the clocks once, connects and requests
// settings while holding the connection's call lock, drains the span and custom-metric queues into
// the aggregators, refreshes the host identity on UTC minute boundaries, builds interval messages
// when the metrics interval is due, and posts pending metrics and status batches. Every collector
// answer goes through followAnswer, which calls the step the caller passed for delivery, retry or
// refusal. metricPause sleeps between cycles and is woken by startNow, by stop requests and by
// span wakes.
#define VORN_LOG_UNIT "reporter/ssl"
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <thrift/TApplicationException.h>

#include "lifecycle/reporter_registry_private.h"
#include "metrics/metrics_message.h"
#include "reporter/collector_answer.h"
#include "reporter/ssl_reporter_private.h"
#include "vorn/debug.h"

namespace wire = collector::thrift;
using apache::thrift::TException;

namespace {

// The collector's client-protocol version sent with every settings request.
constexpr const char *kSettingsClientVersion = "2";

// One reading of both clocks: the UTC second decides alignment, the
// monotonic clock schedules.
struct Now {
    vorn_ssl_reporter::Clock::time_point steady;
    std::time_t utc;
    int ms_into_second;
    // Reads the wall clock once and derives both the UTC second and the milliseconds into it from
    // that single reading, so the two always agree.
    static Now read() {
        auto system = std::chrono::system_clock::now();
        auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
        return {vorn_ssl_reporter::Clock::now(), std::chrono::system_clock::to_time_t(system),
                static_cast<int>(since_epoch % 1000)};
    }
    // `seconds` whole UTC seconds from the start of the current one.
    vorn_ssl_reporter::Clock::time_point alignedAfter(int seconds) const {
        // Subtracting the milliseconds into the second lands on a UTC second boundary: read at
        // 12:00:07.250, alignedAfter(3) is the steady time that matches 12:00:10.000.
        return steady + std::chrono::seconds(seconds) - std::chrono::milliseconds(ms_into_second);
    }
};

// Accepts intervals that divide a minute or are whole minutes: 1, 15, 30, 60 and 120 pass; 7
// fails, and so does 90 (90 % 60 is 30 and 60 % 90 is 60).
bool valid_metrics_flush_interval(int value) {
    return value >= 1 && (60 % value == 0 || value % 60 == 0);
}

}  // namespace

struct vorn_ssl_reporter::MetricSenderState {
    BsonMessages status;
    Retry connect_retry, metrics_retry, status_retry, settings_retry;
    Clock::time_point next_settings, next_metrics, next_refresh, next_ping, next_expiry;
    Clock::time_point now;
    int redirects = 0;
    int connect_failures = 0;
    int flush_cycles = 0;
    bool refreshed = false;  // the host identity was refreshed once
};

// Seconds to the next multiple of the interval within the UTC minute, between 1 and interval: with
// 15 at second 37, 37 % 15 is 7 and the answer 8 lands on second 45; at second 45 it gives 15,
// never 0. For intervals above 60 the second is always below the interval, so 120 at second 37
// gives 83, the start of the minute after next.
int vorn_ssl_reporter::getMetricsMsgNextInterval(int interval, std::time_t now) {
    if (interval < 1) interval = kVornDefaultMetricsFlushInterval;
    int second = static_cast<int>(now % 60);
    return interval - second % interval;
}

// 1 to 60 seconds to the next whole UTC minute; at second 0 it is a full 60.
int vorn_ssl_reporter::getRefreshHostIdNextInterval(std::time_t now) {
    return 60 - static_cast<int>(now % 60);
}

int vorn_ssl_reporter::getEventsFlushInterval() {
    std::lock_guard<std::mutex> lock(events_flush_interval_mutex_);
    return events_flush_interval_;
}

void vorn_ssl_reporter::processRemoteConfig(const RemoteConfig &config) {
    // Each call starts from defaults, so a key the collector stops sending falls back; only
    // MaxTransactions keeps its current value and EventsFlushInterval its configured one.
    int metrics_flush_interval = kVornDefaultMetricsFlushInterval;
    int max_transactions = max_transactions_;
    int max_custom_metrics = corvatide::kDefaultMaxCustomMetrics;
    int events_flush_interval = events_flush_interval_configured_;
    int profiling_interval = kVornDefaultProfilingInterval;

    struct Key {
        const char *name;
        int *target;
    };
    const Key keys[] = {{"MetricsFlushInterval", &metrics_flush_interval},
                        {"MaxTransactions", &max_transactions},
                        {"MaxCustomMetrics", &max_custom_metrics},
                        {"EventsFlushInterval", &events_flush_interval},
                        {"ProfilingInterval", &profiling_interval}};
    for (const Key &key : keys) {
        std::string bytes;
        if (!VornSettingsManager2::getSettingArgumentValue(config, key.name, bytes)) continue;
        if (bytes.size() < 4) {
            // No integer in it: the default stands.
            VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR,
                          "processRemoteConfig: Collector pushed down a value of %zu bytes for %s; ignored",
                          bytes.size(), key.name);
            continue;
        }
        // Reads the first four bytes as a little-endian 32-bit integer and ignores any further
        // bytes: the bytes 3c 00 00 00 give 60.
        const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
        int32_t value = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                             static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
        // Only the metrics flush interval is checked; the other keys take the value as it came.
        if (key.target == &metrics_flush_interval && !valid_metrics_flush_interval(value)) {
            VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR,
                          "processRemoteConfig: Collector pushed down an invalid metrics flush interval: %d. Using "
                          "default of %d",
                          value, kVornDefaultMetricsFlushInterval);
            continue;
        }
        *key.target = value;
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_MEDIUM,
                 "processRemoteConfig: Collector pushed down value for %s: %d", key.name, value);
    }

    // Results are applied after the loop; the events and profiling intervals, read by other
    // threads, are written under their own mutexes.
    metrics_flush_interval_ = metrics_flush_interval;
    metrics_.setMaxTransactions(max_transactions);
    custom_.setMaxCustomMetrics(max_custom_metrics);
    {
        std::lock_guard<std::mutex> lock(events_flush_interval_mutex_);
        events_flush_interval_ = events_flush_interval;
    }
    {
        std::lock_guard<std::mutex> lock(profiling_interval_mutex_);
        profiling_interval_ = profiling_interval;
    }
}

void vorn_ssl_reporter::startNow() {
    // Seen by the start wait in metricSender; flush_wake_ is set under pause_mutex_ so that a
    // metricPause between checking its predicate and sleeping cannot miss it.
    start_now_ = true;
    {
        std::lock_guard<std::mutex> lock(pause_mutex_);
        flush_wake_ = true;
    }
    pause_cv_.notify_all();
}

// Waits up to ms, ending early on a stop or a wake flag, and clears both wake flags so that each
// wake shortens one pause; the stop flags stay set.
void vorn_ssl_reporter::metricPause(int ms) {
    std::unique_lock<std::mutex> lock(pause_mutex_);
    pause_cv_.wait_for(lock, std::chrono::milliseconds(ms),
                       [this] { return stopping_ || metrics_stop_.load() || flush_wake_ || span_wake_.load(); });
    flush_wake_ = false;
    span_wake_ = false;
}

bool vorn_ssl_reporter::followRedirect(MetricSenderState &st, const std::string &address, Retry &retry) {
    // Checked before counting, so kVornMaxRedirects + 1 redirects in a row are followed before the
    // sender stops; a delivered answer resets the count.
    if (st.redirects > kVornMaxRedirects) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "metricSender: Max redirects of %d exceeded",
                      kVornMaxRedirects);
        stopMetricSender();
        return false;
    }
    // Marking the connection down and clearing both retries makes the next cycle connect at once
    // to the new address.
    metric_connection_.connected = false;
    setRedirectAddress(address);
    st.connect_retry.retrying = false;
    retry.retrying = false;
    st.redirects++;
    return true;
}

void vorn_ssl_reporter::followAnswer(MetricSenderState &st, int32_t result_code, const std::string &redirect_to,
                                     Retry &retry, const AnswerSteps &steps) {
    const VornCollectorAnswer kind = vorn_classify_answer(result_code);
    // kKeep leaves everything as it was, so the caller's schedule decides the next attempt; the
    // redirect's result is not needed because a stop has already happened inside it.
    switch (kind.action) {
        case VornAnswerAction::kDelivered:
            steps.delivered();
            retry.retrying = false;
            st.redirects = 0;
            break;
        case VornAnswerAction::kRetryLater:
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "metricSender: Server responded: %s", kind.reason);
            steps.retry_later();
            break;
        case VornAnswerAction::kStop:
            steps.refused();
            stopMetricSender();
            break;
        case VornAnswerAction::kRedirect:
            followRedirect(st, redirect_to, retry);
            break;
        case VornAnswerAction::kKeep:
            break;
    }
}

void vorn_ssl_reporter::metricSenderConnect(MetricSenderState &st) {
    Connection &c = metric_connection_;
    // Nothing to do when already connected or while a connect retry delay is still running.
    if (c.connected || (st.connect_retry.retrying && st.now < st.connect_retry.next)) return;
    if (connect(c) < 0) {
        // The first failure (not yet retrying) restarts the failure count; later failures count
        // up, and the warning comes once, when the count reaches kVornMaxRetries.
        if (st.connect_retry.retrying) {
            if (st.connect_failures == kVornMaxRetries) {
                std::string host;
                int port;
                getSocketParams(host, port);
                VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING,
                              "metricSender: Not able to connect to %s:%d after %d retries (Error %d). Please check "
                              "firewall settings.",
                              host.c_str(), port, kVornMaxRetries, getServerResponse());
            }
            st.connect_failures++;
        } else {
            st.connect_failures = 0;
        }
        // Connecting never gives up: only the delay grows.
        st.connect_retry.count = 0;
        setRetryDelay(st.connect_retry, "metricSender.connect");
    } else {
        st.connect_retry.retrying = false;
    }
}

void vorn_ssl_reporter::requestSettings(MetricSenderState &st) {
    Connection &c = metric_connection_;
    // Asks only when connected, not stopping, past any retry delay and at or after the scheduled
    // time; next_settings starts at the thread's start, so the first cycle asks at once.
    if (!c.connected || metricSenderStopping()) return;
    if (st.settings_retry.retrying && st.now < st.settings_retry.next) return;
    if (st.now < st.next_settings) return;

    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "metricSender: Requesting settings update...");
    // Zeroed and one byte short, so the name stays terminated even if gethostname cuts it.
    char hostname[256] = {0};
    gethostname(hostname, sizeof hostname - 1);
    wire::HostID identity;
    identity.__set_hostname(hostname);
    identity.__set_pid(0);

    // Settings requests never give up: the count starts over each time.
    auto retry_later = [&st, this] {
        setRetryDelay(st.settings_retry, "metricSender.getSettings");
        st.settings_retry.count = 0;
    };
    wire::SettingsResult result;
    try {
        c.client->getSettings(result, service_key_, identity, kSettingsClientVersion);
    } catch (const TException &e) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "metricSender: Error getting settings update: %s", e.what());
        retry_later();
        callFailed(c, e);
        return;
    }
    setLink(c, kLinkUp);
    c.proven = true;
    auto settings_taken = [&] {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "metricSender: Processed settings update");
        RemoteConfig config;
        settings_manager_->update(result.settings, config);
        vorn_readiness_changed();
        // Read before processRemoteConfig so that a changed interval can be detected.
        int interval = metrics_flush_interval_.load();
        processRemoteConfig(config);
        // A new interval counts from now: a shorter one must not wait
        // for the message the old one scheduled.
        if (metrics_flush_interval_.load() != interval) {
            // With 60 replaced by 15 at second 37, the next message moves to second 45 instead of
            // the old minute boundary.
            const Now now = Now::read();
            st.next_metrics = now.alignedAfter(getMetricsMsgNextInterval(metrics_flush_interval_.load(), now.utc));
        }
    };
    auto key_refused = [] {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "metricSender: Server responded: Invalid API key");
    };
    // An unknown answer: asked again at the usual time.
    followAnswer(st, result.result, result.arg, st.settings_retry, {settings_taken, retry_later, key_refused});
    // After a delivery or an unknown answer, the next request and ping are pushed back a full
    // interval; a redirect has left the connection down, and a retry keeps its own delay.
    if (c.connected && !st.settings_retry.retrying) {
        st.next_ping = st.now + std::chrono::milliseconds(timing_.ping_interval_ms);
        st.next_settings = st.now + std::chrono::milliseconds(timing_.settings_interval_ms);
    }
}

void vorn_ssl_reporter::drainSpansAndCustomMetrics() {
    // Only what is there now: the cycle must not wait on producers.
    corvatide::SpanRecord span;
    for (size_t n = spans_.occupancy(); n > 0 && spans_.pop(span); n--) {
        // The record owns its spill buffer; the unique_ptr frees it after processing, even when
        // processing throws.
        std::unique_ptr<char, decltype(&std::free)> spill(span.spill, &std::free);
        if (span.type == corvatide::kSpanTypeHttp)
            metrics_.processSpan(corvatide::HttpSpanMessage(span.serviceName(), span.transaction(), span.duration_us,
                                                            span.status, span.method(), span.has_error));
        else
            metrics_.processSpan(corvatide::SpanMessage(span.serviceName(), span.transaction(), span.duration_us));
    }
    for (size_t n = custom_queue_.occupancy(); n > 0; n--) {
        // pop is given the current time and may return null, which ends the drain early.
        std::shared_ptr<corvatide::CustomMetricMessage> message = custom_queue_.pop(Clock::now());
        if (!message) break;
        custom_.processCustomMetricMessage(*message);
    }
}

void vorn_ssl_reporter::queueIntervalMessages() {
    // Snapshots the event counters into the input and passes pending_metrics_ to
    // appendIntervalMessages; postMetrics later sends whatever that holds.
    corvatide::MetricsMessageInput input;
    input.hostname_alias = hostname_alias_;
    input.metrics_flush_interval = metrics_flush_interval_.load();
    input.statistics.sent = static_cast<int64_t>(getSentCount());
    input.statistics.overflowed = static_cast<int64_t>(getOverflowedCount());
    input.statistics.failed = static_cast<int64_t>(getFailedCount());
    input.statistics.total_events = static_cast<int64_t>(getQueuedCount());
    input.statistics.queue_largest = static_cast<int64_t>(getQueueLargest());
    corvatide::appendIntervalMessages(pending_metrics_, input, corvatide::readSystemFacts(), host_probes_, metrics_,
                                      custom_);
}

void vorn_ssl_reporter::postMessages(MetricSenderState &st, bool status, const std::vector<std::string> &messages,
                                     Retry &retry, const std::function<void()> &drop) {
    Connection &c = metric_connection_;
    const char *name = status ? "metricSender.postStatus" : "metricSender.postMetrics";
    // setRetryDelay returning 0 means a retry is scheduled; otherwise the retries are spent and
    // the messages are dropped.
    auto retry_or_drop = [&] {
        if (setRetryDelay(retry, name) == 0) return;
        // Each message on its own once-guard: one kind giving up must not
        // quieten the other's first report.
        if (status)
            VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR,
                          "metricSender.postStatus: Exceeded max number of retries (%d). Dropping message.",
                          kVornMaxRetries);
        else
            VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR,
                          "metricSender.postMetrics: Exceeded max number of retries (%d). Dropping message.",
                          kVornMaxRetries);
        drop();
    };
    // Every post pushes the next ping a full interval back.
    st.next_ping = st.now + std::chrono::milliseconds(timing_.ping_interval_ms);
    wire::ResultMessage answer;
    try {
        if (status)
            c.client->postStatus(answer, service_key_, messages, wire::EncodingType::BSON, getHostId());
        else
            c.client->postMetrics(answer, service_key_, messages, wire::EncodingType::BSON, getHostId());
    } catch (const TException &e) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "metricSender: Error during %s(): %s",
                 status ? "postStatus" : "postMetrics", e.what());
        retry_or_drop();
        callFailed(c, e);
        return;
    }
    setLink(c, kLinkUp);
    c.proven = true;
    // On delivery the drop step clears what was sent; a refused key drops it too.
    auto delivered = [&] {
        if (status) VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "metricSender: Sent Status");
        drop();
    };
    auto key_refused = [&] {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "metricSender: Server responded: Invalid API key");
        drop();
    };
    // An unknown answer: the messages stay for a later cycle.
    followAnswer(st, answer.result, answer.arg, retry, {delivered, retry_or_drop, key_refused});
}

void vorn_ssl_reporter::postMetrics(MetricSenderState &st) {
    // While a retry delay runs nothing is posted, unless a flush has been asked for.
    if (st.metrics_retry.retrying && st.now < st.metrics_retry.next && !doFlushMetrics_.load()) return;
    if (pending_metrics_.empty()) return;
    // Sent as a copy; pending_metrics_ is cleared only by the drop step, so on a retry or an
    // unknown answer the same messages are sent again.
    std::vector<std::string> messages(pending_metrics_.begin(), pending_metrics_.end());
    postMessages(st, false, messages, st.metrics_retry, [this] { pending_metrics_.clear(); });
}

void vorn_ssl_reporter::postStatus(MetricSenderState &st) {
    if (st.status_retry.retrying && st.now < st.status_retry.next && !doFlushMetrics_.load()) return;
    // st.status keeps a batch that was not delivered until the drop step clears it; getMessages
    // fills it from status_ with kVornStatusBatchKb as the bound.
    if (st.status.messages.empty() && status_.occupancy() == 0) return;
    getMessages(status_, st.status, kVornStatusBatchKb, false);
    if (st.status.messages.empty()) return;
    postMessages(st, true, st.status.messages, st.status_retry, [&st] { st.status.clear(); });
}

void vorn_ssl_reporter::metricSenderCycle(MetricSenderState &st) {
    Connection &c = metric_connection_;
    // One reading per cycle, so every schedule check in the cycle compares against the same
    // st.now.
    const Now now = Now::read();
    st.now = now.steady;

    // The connection is held only for calls: a host refresh can wait for the
    // cloud endpoint, and the event sender must not wait for it.
    {
        std::lock_guard<std::mutex> lock(c.calls);
        metricSenderConnect(st);
        requestSettings(st);
    }
    drainSpansAndCustomMetrics();
    // flush_cycles counts the cycles since a flush was asked for; the first of them builds
    // interval messages at once.
    if (doFlushMetrics_.load()) st.flush_cycles++;

    if (st.now >= st.next_refresh) {
        // starting is true for the first refresh only; later refreshes follow each UTC minute.
        const bool starting = !st.refreshed;
        st.next_refresh = now.alignedAfter(getRefreshHostIdNextInterval(now.utc));
        st.refreshed = true;
        refreshHostId(starting);
    }
    if (st.now >= st.next_metrics || st.flush_cycles == 1) {
        st.next_metrics = now.alignedAfter(getMetricsMsgNextInterval(metrics_flush_interval_.load(), now.utc));
        queueIntervalMessages();
    }

    std::unique_lock<std::mutex> lock(c.calls);
    const auto kept = [&] { return (!pending_metrics_.empty() || !st.status.messages.empty()) && moved(c); };
    if (c.connected) {
        postMetrics(st);
        postStatus(st);
        // Posting can drop the connection; the transport is closed only after the flush check and
        // the ping are done.
        bool lost = !c.connected;
        // A flush ends once the status queue is empty and kept() is false; flushProgress is then
        // called.
        if (st.flush_cycles != 0 && status_.isEmpty() && !kept()) {
            doFlushMetrics_ = false;
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "doFlushMetrics_ set to false");
            st.flush_cycles = 0;
            flushProgress();
        }
        if (c.connected && st.now >= st.next_ping) {
            ping(c, "metricSender");
            st.next_ping = st.now + std::chrono::milliseconds(timing_.ping_interval_ms);
        }
        if (lost) close(c.transport);
    } else if (st.flush_cycles != 0 && !kept()) {
        // No connection to post on: the messages stay pending for the next
        // one, and an exit must not wait for an unreachable collector.
        doFlushMetrics_ = false;
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "doFlushMetrics_ set to false");
        st.flush_cycles = 0;
        flushProgress();
    }
    lock.unlock();

    // Expiry runs after the lock is released, on its own interval, using this cycle's UTC second.
    if (st.now >= st.next_expiry) {
        st.next_expiry = st.now + std::chrono::milliseconds(timing_.settings_expiry_ms);
        settings_manager_->deleteTimedOut(now.utc);
    }
}

void vorn_ssl_reporter::metricSender() {
    pthread_setname_np(pthread_self(), "vorn-metrics");
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "STARTING: metricSender SSL sending thread");
    // A flush (a short-lived process ending) does not wait out the start,
    // nor does startNow().
    for (int i = 0; i < 3 && !doFlushMetrics_.load() && !start_now_.load(); i++) metricPause(timing_.start_pause_ms);

    // Settings and the host refresh are due in the first cycle; metrics wait for the next aligned
    // interval, and ping and expiry wait a full interval.
    MetricSenderState st;
    const Now start = Now::read();
    st.next_settings = start.steady;
    st.next_expiry = start.steady + std::chrono::milliseconds(timing_.settings_expiry_ms);
    st.next_ping = start.steady + std::chrono::milliseconds(timing_.ping_interval_ms);
    st.next_metrics = start.alignedAfter(getMetricsMsgNextInterval(metrics_flush_interval_.load(), start.utc));
    st.next_refresh = start.steady;

    Connection &c = metric_connection_;
    while (!metricSenderStopping()) {
        // An exception escaping a thread would end the host process: a cycle
        // that fails unexpectedly costs the connection only.
        try {
            metricSenderCycle(st);
        } catch (const std::exception &e) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "metricSender: unexpected error: %s", e.what());
            std::lock_guard<std::mutex> lock(c.calls);
            c.connected = false;
            close(c.transport);
        } catch (...) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "metricSender: unexpected error");
            std::lock_guard<std::mutex> lock(c.calls);
            c.connected = false;
            close(c.transport);
        }
        if (metricSenderStopping()) break;
        // Stop is checked again so that a stop arriving during the cycle does not wait out the
        // idle pause.
        metricPause(timing_.idle_sleep_ms);
    }
    // The event sender may still use the connection; the last of the two to
    // end closes it.
    if (events_.isClosed() || profiling_.isClosed()) {
        // connected is cleared only if the close succeeds.
        std::lock_guard<std::mutex> lock(c.calls);
        if (c.connected && close(c.transport) == 0) c.connected = false;
    }
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "metricSender: STOPPING");
}
