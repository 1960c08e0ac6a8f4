// The collector reporter: producers push into bounded queues; a background
// event sender delivers events and profiling snapshots to the collector over
// TLS, and a metric sender turns spans and custom metrics into metrics
// messages, posts status messages and fetches settings. Producers never
// touch the network.
#ifndef VORN_REPORTER_SSL_REPORTER_PRIVATE_H
#define VORN_REPORTER_SSL_REPORTER_PRIVATE_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <thrift/transport/TTransport.h>

#include "Collector.h"
#include "bson/bson_private.h"
#include "host/host_id.h"
#include "metrics/custom_metrics.h"
#include "metrics/span_message.h"
#include "metrics/transaction_metrics.h"
#include "reporter/ringbuffer_private.h"
#include "reporter/span_ring_private.h"
#include "reporter/ssl_socket_private.h"
#include "sampling/remote_settings_private.h"
#include "vorn/reporter.h"

// The shared records of queued messages (the shared pointer's count and the
// message in one block) are made by producers and released by a sender
// thread: they come back through a recycle queue instead of that thread's
// cache. Any thread.
void *vorn_ssl_message_block_take();
bool vorn_ssl_message_block_put(void *block);
constexpr size_t kVornSslMessageBlockSize = 64;

template <typename T>
struct MessageBlockAllocator {
    using value_type = T;
    MessageBlockAllocator() = default;
    template <typename U>
    MessageBlockAllocator(const MessageBlockAllocator<U> &) {}
    T *allocate(size_t n) {
        if (n * sizeof(T) > kVornSslMessageBlockSize) return static_cast<T *>(::operator new(n * sizeof(T)));
        void *block = vorn_ssl_message_block_take();
        return static_cast<T *>(block ? block : ::operator new(kVornSslMessageBlockSize));
    }
    void deallocate(T *p, size_t n) {
        if (n * sizeof(T) <= kVornSslMessageBlockSize && vorn_ssl_message_block_put(p)) return;
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const MessageBlockAllocator<U> &) const {
        return true;
    }
    template <typename U>
    bool operator!=(const MessageBlockAllocator<U> &) const {
        return false;
    }
};

// One queued message: malloc'd bytes, taken over from the producer (an
// event's own document) or copied, and given back for the next document with
// the element.
class QueuedMessage {
  public:
    QueuedMessage(char *data, size_t size) : data_(data), size_(size) {}
    ~QueuedMessage() { vorn_bson_recycle(data_); }
    QueuedMessage(const QueuedMessage &) = delete;
    QueuedMessage &operator=(const QueuedMessage &) = delete;
    const char *data() const { return data_; }
    size_t size() const { return size_; }
    std::string str() const { return std::string(data_, size_); }
    // A message taking `data`; throws std::bad_alloc (and leaves `data`).
    static std::shared_ptr<QueuedMessage> make(char *data, size_t size) {
        return std::allocate_shared<QueuedMessage>(MessageBlockAllocator<QueuedMessage>(), data, size);
    }
    // A message holding a copy of the bytes; throws std::bad_alloc.
    static std::shared_ptr<QueuedMessage> copyOf(const char *data, size_t size) {
        char *copy = static_cast<char *>(std::malloc(size ? size : 1));
        if (!copy) throw std::bad_alloc();
        if (size) std::memcpy(copy, data, size);
        try {
            return make(copy, size);
        } catch (const std::bad_alloc &) {
            std::free(copy);
            throw;
        }
    }

  private:
    char *data_;
    size_t size_;
};

// Messages taken from a queue for one call to the collector; owned by one
// sender thread. The strings of a batch that went are reused for the next
// one: a steady stream of events then costs no allocation per event.
struct BsonMessages {
    std::vector<std::string> messages;
    uint64_t size = 0;  // total bytes
    // Scratch of getMessages: the queue's elements taken at once, empty
    // between calls; kept so that its room is not allocated every cycle.
    std::vector<std::shared_ptr<QueuedMessage>> taken;
    void add(const char *data, size_t n) {
        if (spare_.empty()) {
            messages.emplace_back(data, n);
        } else {
            spare_bytes_ -= spare_.back().capacity();
            messages.push_back(std::move(spare_.back()));
            spare_.pop_back();
            messages.back().assign(data, n);
        }
        size += n;
    }
    void clear() {
        for (std::string &m : messages) {
            const size_t room = m.capacity();
            if (room > kSpareCapacity || spare_bytes_ + room > kSpareBytes) continue;
            spare_bytes_ += room;
            spare_.push_back(std::move(m));
        }
        messages.clear();
        size = 0;
    }
    // Bytes held by the strings kept for the next batch.
    size_t spareBytes() const { return spare_bytes_; }

    // What is kept between batches stays under a quarter megabyte, counted
    // in bytes rather than strings: a batch of a few hundred events, the
    // usual under a steady stream, is then all reused.
    static constexpr size_t kSpareBytes = 256 * 1024;
    static constexpr size_t kSpareCapacity = 1024;

  private:
    size_t spare_bytes_ = 0;
    std::vector<std::string> spare_;
};

// Pacing of the sender threads. Every reporter copies `vorn_ssl_timing` when
// it is created; tests shorten it so that back-off and time-outs stay brief.
struct VornSslTiming {
    int start_pause_ms = 10;       // slept three times before the first cycle
    int idle_sleep_ms = 500;       // between cycles that sent nothing
    int collect_wait_ms = 500;     // longest wait for a message while collecting
    int retry_initial_ms = 500;    // first back-off step
    int retry_max_ms = 60000;      // longest back-off step
    int ping_interval_ms = 20000;  // keep-alive on an idle connection
    int recv_timeout_ms = 10000;
    int send_timeout_ms = 3000;
    int conn_timeout_ms = 10000;
    int settings_interval_ms = 30000;  // between settings requests
    int settings_expiry_ms = 10000;    // between expiry sweeps of the store
};
extern VornSslTiming vorn_ssl_timing;

// How long a flush or a readiness wait gives a connect (name, TCP and the
// start of the TLS handshake) during which the collector has sent nothing: a
// collector that accepts and then never answers must not hold every
// short-lived process to the whole flush bound. Once it answers, the connect
// is waited for up to the flush bound, however far away the collector is.
constexpr int kVornConnectWaitMs = 1000;

// Consecutive failures after which a sender gives a batch up (posts) or
// warns (connects).
constexpr int kVornMaxRetries = 20;
constexpr int kVornMaxRedirects = 20;
constexpr size_t kVornMaxMessageLength = 65507;
constexpr int kVornDefaultPort = 443;
// Under the reserved ".invalid" domain: it can never name a real host.
constexpr const char *kVornDefaultCollectorHost = "collector.corvatide.invalid";

// Remote configuration defaults the collector's values fall back to.
constexpr int kVornDefaultMetricsFlushInterval = 60;  // s
constexpr int kVornDefaultProfilingInterval = -1;     // not set
// Status messages taken per postStatus call, in KB.
constexpr int kVornStatusBatchKb = 100;

// Where the host probes ask for the cloud instance id and zone: the default
// link-local endpoint, or "address[:port]" from CORVATIDE_EC2_METADATA_ADDRESS
// (numeric IPv4; tests point it at loopback).
corvatide::HostProbeOptions vorn_ssl_host_probe_options(int ec2_metadata_timeout_ms);

// A non-empty collector address ("[scheme://]host[:port][/path]") replaces
// host (cut to 99 characters) and, when a port follows the host, port.
void vorn_ssl_parse_collector(const char *address, std::string &host, int &port);
// What is wrong with a collector address, or the empty text when it is
// absent or usable: a host name of letters, digits, '-', '.' and '_', at most
// 99 characters, and a port, when one follows, of digits alone from 1 to
// 65535. Such an address is refused rather than cut or read as another one.
std::string vorn_ssl_collector_problem(const char *address);
// The service key as the configuration line shows it.
std::string vorn_ssl_masked_service_key(const std::string &key);

class vorn_ssl_reporter {
  public:
    using Clock = std::chrono::steady_clock;
    using StringQueue = RingBuffer<QueuedMessage>;
    using SpanQueue = corvatide::SpanRing;
    using CustomMetricQueue = RingBuffer<corvatide::CustomMetricMessage>;
    using RemoteConfig = VornSettingsManager2::Arguments;

    // What a connection's last call showed of the collector.
    enum Link : int {
        kLinkUnknown = 0,  // nothing answered or failed yet
        kLinkUp = 1,       // the last call was answered
        kLinkDown = 2,     // the last connect or call failed (refused, time-out, TLS)
    };

    // The connection to the collector, one for both senders: a process that
    // lives for a few dozen requests (a recycled php-fpm worker) pays one
    // TCP connect and one TLS handshake, not two. A sender holds `calls`
    // while it connects, calls or closes; the transport, the client and
    // connection_lost are used only under it.
    struct Connection {
        std::mutex calls;
        std::shared_ptr<apache::thrift::transport::TTransport> transport;
        std::shared_ptr<collector::thrift::CollectorClient> client;
        std::atomic<int> fd{-1};  // also read by closeSockets in a forked child
        // Written under `calls`; a sender looks at it without the lock to
        // choose between connecting and collecting.
        std::atomic<bool> connected{false};
        bool connection_lost = false;
        // Under `calls`: a call after the connect's own ping was answered on
        // this connection, so the collector behind it worked.
        bool proven = false;
        // Written by the senders, read by flush() on any thread.
        std::atomic<int> link{kLinkUnknown};
        // Steady-clock nanoseconds at which the running connect began, 0
        // when none runs. Written under `calls`, read anywhere.
        std::atomic<int64_t> connecting_since{0};
        // Lets the stopping thread end a call blocked on the socket.
        std::shared_ptr<VornSocketCut> cut = std::make_shared<VornSocketCut>();
    };

    // Back-off state of one kind of attempt (connect or post).
    struct Retry {
        bool retrying = false;
        int64_t delay_ms = 0;
        int count = 0;
        Clock::time_point next{};
    };

    // Starts the event sender and the metric sender at once; they run on
    // `this` and the destructor joins them.
    vorn_ssl_reporter(const std::string &service_key, const std::string &hostname_alias, int max_transactions,
                      int flush_max_wait_time, int events_flush_interval, int events_flush_batchsize,
                      int ec2_metadata_timeout, int bufsize, std::shared_ptr<VornTlsSetup> tls = nullptr,
                      bool start_senders = true);
    // The library's form: each sender thread holds a reference, so that
    // stop() may leave a thread that does not end in time (blocked in a name
    // look-up or a TCP connect) detached; the last of the caller and the
    // threads to let go deletes the reporter.
    static std::shared_ptr<vorn_ssl_reporter> create(const std::string &service_key, const std::string &hostname_alias,
                                                     int max_transactions, int flush_max_wait_time,
                                                     int events_flush_interval, int events_flush_batchsize,
                                                     int ec2_metadata_timeout, int bufsize,
                                                     std::shared_ptr<VornTlsSetup> tls, const std::string &host,
                                                     int port);
    // Stops and joins the senders; what is still queued is discarded.
    ~vorn_ssl_reporter();
    vorn_ssl_reporter(const vorn_ssl_reporter &) = delete;
    vorn_ssl_reporter &operator=(const vorn_ssl_reporter &) = delete;

    // --- Any thread ---
    // Queues a copy of `data` (already capped) on `channel`; its length, or 0
    // for an unknown channel.
    int send(int channel, const char *data, size_t length);
    // As send, taking `data` (malloc'd) instead of copying it; frees it when
    // the channel is unknown.
    int sendOwned(int channel, char *data, size_t length);
    // The queue of a send channel, or null.
    StringQueue *queueFor(int channel);
    // Waits up to `timeout_ms` for the event sender to drain the Events queue
    // and for the metric sender to post a metrics message and the Status
    // queue; in a forked child only reports. A sender whose collector is
    // known unreachable (its last connect or call failed) is not waited for.
    // True when both are done.
    bool flush(int timeout_ms);
    // Stopping thread, library form only: closes the queues, ends calls
    // blocked on a socket by shutting it down and waits for the senders until
    // `deadline` (and a few milliseconds past it); a sender still running
    // then is detached. Returns how many messages were never delivered.
    uint64_t stop(Clock::time_point deadline);
    int isEventQueueReady();
    int isProfilingQueueReady();
    int isStatusQueueReady();
    int isSpanQueueReady();
    int isCustomMetricQueueReady();
    int isWithinLimit(const char *service_name, const char *transaction) {
        return metrics_.isWithinLimit(service_name, transaction);
    }
    // Queues the span of `type` (corvatide::kSpanTypePlain or kSpanTypeHttp)
    // unless spans are disabled; always 0.
    int sendSpan(int type, const char *service_name, const char *transaction, int64_t duration_us, int status,
                 const char *method, int has_error);
    // 1 when queued, 0 when refused.
    int addCustomMetric(const char *name, double value, int count, int host_tag, const char *service_name, int summary,
                        const vorn_metric_tag *tags, size_t tags_count) {
        return corvatide::addCustomMetric(custom_queue_, custom_ready_, name, value, count, host_tag, service_name,
                                          summary, tags, tags_count);
    }
    int getServerResponse();
    int getProfilingInterval();
    void setSocketParams(const std::string &host, int port);
    void getSocketParams(std::string &host, int &port);

    pid_t getPid() const { return pid_; }
    int getFlushMaxWaitTime() const { return flush_max_wait_time_; }
    size_t getQueueLength() const { return events_.occupancy(); }
    size_t getQueueSize() const { return events_.capacity(); }
    size_t getQueueLargest() const { return events_.largest(); }
    uint64_t getQueuedCount() const { return events_.pushed(); }
    uint64_t getOverflowedCount() const { return events_.overflowed(); }
    uint64_t getSentCount() const { return sent_count_.load(); }
    uint64_t getFailedCount() const { return failed_count_.load(); }
    StringQueue &eventsQueue() { return events_; }

    // --- Set-up, before traffic ---
    void disableSpan() { spans_disabled_ = true; }
    bool spansDisabled() const { return spans_disabled_; }
    void setHistogramPrecision(int precision);
    // Ends the metric sender's start pauses: a process without settings
    // traces nothing until they come, and its host may be waiting for them
    // (a CLI script's start). Once the collector's address is set.
    void startNow();
    int getHistogramPrecision() const { return metrics_.getHistogramPrecision(); }

    // --- Current settings, as the collector last adjusted them ---
    int getMetricsFlushInterval() const { return metrics_flush_interval_.load(); }
    int getMaxTransactions() const { return metrics_.getMaxTransactions(); }
    int getMaxCustomMetrics() const { return custom_.getMaxCustomMetrics(); }
    int getEventsFlushInterval();
    collector::thrift::HostID getHostId();

    // --- Forked child only: closes the inherited descriptors, no TLS shutdown ---
    int closeSockets();
    // --- Destroying thread: closes the queues and joins the sender ---
    void disconnect();

    // --- Sender threads ---
    void eventSender();
    // Under connection.calls.
    int connect(Connection &connection);
    // What the last connect or call on `connection` showed; wakes flush().
    void setLink(Connection &connection, Link link);
    // Under connection.calls: a call on `connection` failed with `error`.
    void callFailed(Connection &connection, const apache::thrift::TException &error);
    // A ping on an open connection: the first after connecting, then the
    // keep-alive of an idle one. False, logged as "<who>: Ping error", and
    // the connection marked lost when the call fails.
    bool ping(Connection &connection, const char *who, collector::thrift::ResultMessage *answer = nullptr);
    static int close(const std::shared_ptr<apache::thrift::transport::TTransport> &transport);
    // 0: retry at `next`; -1: give up (only when the count is kept).
    int setRetryDelay(bool &retrying, int64_t &delay_ms, int &count, Clock::time_point &next, const char *name) const;
    int setRetryDelay(Retry &retry, const char *name) const {
        return setRetryDelay(retry.retrying, retry.delay_ms, retry.count, retry.next, name);
    }
    int setRedirectAddress(const std::string &address);
    // Moves what `queue` holds into `batch`; when it holds nothing, waits a
    // little for one message unless `wait` is false. Returns the batch's bytes.
    uint64_t getMessages(StringQueue &queue, BsonMessages &batch, int batch_kb, bool wait = true);
    static bool batchLimitReached(const BsonMessages &batch, Clock::time_point deadline, int batch_kb);
    // `starting`: the refresh at a sender's start (HostProbes::refreshHostId).
    void refreshHostId(bool starting = false);

    // --- Metric sender thread ---
    void metricSender();
    // Applies the collector's remote configuration over the defaults.
    void processRemoteConfig(const RemoteConfig &config);
    // Seconds until the next metrics message: aligned to multiples of
    // `interval` within the UTC minute of `now`.
    static int getMetricsMsgNextInterval(int interval, std::time_t now);
    // Seconds until the next full UTC minute.
    static int getRefreshHostIdNextInterval(std::time_t now);

    // Back pointer to the record the library holds, released with us.
    vorn_reporter_ext_t *ext = nullptr;
    // The library's reference to a reporter of the library form, taken
    // over by vorn_reporter_ssl_destroy.
    std::shared_ptr<vorn_ssl_reporter> self_;

  private:
    template <typename Queue>
    int isReady(Queue &queue, std::atomic<bool> &ready, const char *name);
    void setServerResponse(int code);
    // Sleeps up to `ms`, cut short by disconnect().
    void pause(int ms);
    // The event sender's pauses before its first cycle; a flush ends them.
    void startPause(int ms);
    // The event sender's cycles, until the Events or Profiling queue closes.
    void eventSenderLoop();
    // Connected and idle: the cycle's pause, cut short by a filling queue or
    // a flush.
    void idleWait();
    // One postEvents call with the batch and what its answer asks for.
    void postBatch(BsonMessages &batch, Retry &post_retry, Retry &connect_retry, int &redirects,
                   Clock::time_point &flush_deadline);
    void dropAfterRetries(BsonMessages &batch);

    // The metric sender's state, one cycle's steps and their helpers.
    struct MetricSenderState;
    void metricSenderCycle(MetricSenderState &st);
    void metricSenderConnect(MetricSenderState &st);
    void requestSettings(MetricSenderState &st);
    void drainSpansAndCustomMetrics();
    void queueIntervalMessages();
    void postMetrics(MetricSenderState &st);
    void postStatus(MetricSenderState &st);
    // One postMetrics (or postStatus) call with `messages` and what its
    // answer asks for; `drop` forgets the messages (delivered or given up).
    void postMessages(MetricSenderState &st, bool status, const std::vector<std::string> &messages, Retry &retry,
                      const std::function<void()> &drop);
    // What a settings request or a post does with the collector's answer:
    // `delivered` on OK, `retry_later` on try later or limit exceeded; a
    // refused key stops the sender after `refused` (which logs it: each call
    // has its own once-guard); a redirect is followed; anything else is left
    // for the caller's next attempt. An accepted answer ends the back-off of
    // `retry`.
    struct AnswerSteps {
        std::function<void()> delivered;
        std::function<void()> retry_later;
        std::function<void()> refused;
    };
    void followAnswer(MetricSenderState &st, int32_t result_code, const std::string &redirect_to, Retry &retry,
                      const AnswerSteps &steps);
    // A REDIRECT answer; false when there were too many and the sender stops.
    bool followRedirect(MetricSenderState &st, const std::string &address, Retry &retry);
    void stopMetricSender() {
        metrics_stop_ = true;
        flushProgress();
    }
    bool metricSenderStopping() const { return metrics_stop_.load(); }
    // Sleeps up to `ms`, cut short when the metric sender is told to stop.
    void metricPause(int ms);

    // One sender thread of the library form: runs `body` holding `keep`.
    void startSender(std::thread &thread, void (vorn_ssl_reporter::*body)(), std::shared_ptr<vorn_ssl_reporter> keep);
    void senderEnded();
    // Closes the queues, wakes both senders and cuts their sockets.
    void signalStop();
    // Wakes flush() to look at the flags and links again.
    void flushProgress();
    bool flushBusy() const;
    // A connect under way that is not worth waiting for: the last one
    // through the factory (perhaps in the parent process) went unanswered,
    // or it has run for kVornConnectWaitMs with nothing heard from the
    // collector.
    bool connectStalled(const Connection &c) const;
    bool linkUsable(const Connection &c) const { return c.link.load() != kLinkDown && !connectStalled(c); }
    // The connection went while the collector still answers (a redirect,
    // either sender's): what a sender kept for it goes on the next one, and
    // a flush waits for that.
    static bool moved(const Connection &c) { return !c.connected && c.link.load() == kLinkUp; }

    const VornSslTiming timing_;
    // Built by the first sender whose connect reached the collector.
    std::shared_ptr<VornTlsSetup> tls_;

    // Queues: any thread pushes; the event sender drains Events and
    // Profiling. Status is drained by the metric sender once it exists.
    StringQueue events_;
    StringQueue profiling_;
    StringQueue status_;
    SpanQueue spans_;
    CustomMetricQueue custom_queue_;
    std::atomic<bool> events_ready_{false}, profiling_ready_{false}, status_ready_{false}, span_ready_{false},
        custom_ready_{false};

    // Collector address: both senders read it, redirects write it.
    std::mutex socket_params_mutex_;
    std::string host_;
    int port_ = kVornDefaultPort;

    // Identity sent with every call; the event sender copies it per call.
    std::mutex host_id_mutex_;
    collector::thrift::HostID host_id_;
    corvatide::HostIdentity identity_;  // what the probes found, under host_id_mutex_
    corvatide::HostProbes host_probes_;

    std::mutex events_flush_interval_mutex_;
    int events_flush_interval_;  // seconds, current value
    const int events_flush_interval_configured_;

    std::mutex profiling_interval_mutex_;
    int profiling_interval_ = -1;

    std::mutex response_mutex_;
    int server_response_ = 0;  // 0 none yet, 1 OK, 2 try later, 3 limit, 4 bad key, 5 no connection

    const pid_t pid_;
    const std::string service_key_;
    const std::string hostname_alias_;
    const int max_transactions_;
    const int flush_max_wait_time_;     // ms
    const int events_flush_batchsize_;  // KB
    const int ec2_metadata_timeout_;    // ms
    bool spans_disabled_ = false;
    std::shared_ptr<VornSettingsManager2> settings_manager_;

    // Metric tables: the metric sender folds spans and custom metrics into
    // them; application threads only ask the transaction-name limit.
    corvatide::TransactionMetrics metrics_;
    corvatide::CustomMetrics custom_;
    std::atomic<int> metrics_flush_interval_{kVornDefaultMetricsFlushInterval};  // s
    // Metrics messages not yet accepted by the collector, oldest first.
    std::deque<std::string> pending_metrics_;

    // Set by flush(), cleared by the event sender when the Events queue is empty.
    std::atomic<bool> doFlushEvents_{false};
    // True while the event sender holds messages outside the queues (its
    // batch); set before it takes any, so that flush() never misses them.
    std::atomic<bool> holding_{false};
    // How many messages the event sender holds in its batch; written by it.
    std::atomic<uint64_t> held_count_{0};
    // Written only by the event sender; read anywhere.
    std::atomic<uint64_t> sent_count_{0}, failed_count_{0};

    // Set by flush(), cleared by the metric sender once it has posted a
    // metrics message and the Status queue is empty.
    std::atomic<bool> doFlushMetrics_{false};
    // Set by startNow().
    std::atomic<bool> start_now_{false};
    // Ends the metric sender (disconnect, a refused key, endless redirects).
    std::atomic<bool> metrics_stop_{false};

    Connection connection_;
    // The names each sender's code knows it by.
    Connection &event_connection_ = connection_;
    Connection &metric_connection_ = connection_;

    std::mutex pause_mutex_;
    std::condition_variable pause_cv_;
    bool stopping_ = false;    // under pause_mutex_
    bool flush_wake_ = false;  // under pause_mutex_: flush() cuts the metric sender's pause short
    // Set by producers when the Span queue is half full: the metric sender
    // drains it at once instead of sleeping while it overflows. Any thread.
    std::atomic<bool> span_wake_{false};

    // flush() sleeps on flush_cv_; senders notify it when a flag clears or
    // a link changes.
    std::mutex flush_mutex_;
    std::condition_variable flush_cv_;

    // Sender threads of the library form still running; under life_mutex_.
    std::mutex life_mutex_;
    std::condition_variable life_cv_;
    int running_ = 0;

    std::thread event_sender_;
    std::thread metric_sender_;
};

#endif
