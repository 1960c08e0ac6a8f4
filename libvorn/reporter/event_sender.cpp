#define VORN_LOG_UNIT "reporter/ssl"
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransportException.h>

#include "reporter/collector_answer.h"
#include "reporter/deflate_transport_private.h"
#include "reporter/ssl_reporter_private.h"
#include "vorn/debug.h"
#include "vorn/version.h"

namespace wire = collector::thrift;
using apache::thrift::TException;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

// Names under the reserved ".invalid" domain can never resolve; asking the
// resolver anyway would send a query off the machine for nothing.
bool is_unresolvable(const std::string &host) {
    static const char suffix[] = ".invalid";
    const size_t n = sizeof suffix - 1;
    if (host.empty()) return true;
    if (host.size() < n) return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(host[host.size() - n + i])) != suffix[i]) return false;
    return true;
}

// Marks a connection's connect as under way for flush(), and records in the
// factory, when the TLS set-up has made it, whether the collector answered.
class ConnectAttempt {
  public:
    ConnectAttempt(vorn_ssl_reporter::Connection &c, const VornTlsSetup &tls) : c_(c), tls_(tls) {
        c_.cut->clearHeard();
        c_.connecting_since =
            std::chrono::duration_cast<std::chrono::nanoseconds>(vorn_ssl_reporter::Clock::now().time_since_epoch())
                .count();
    }
    ~ConnectAttempt() {
        if (VornSSLSocketFactory *factory = tls_.peek()) factory->lastConnectFailed(!answered_);
        c_.connecting_since = 0;
    }
    ConnectAttempt(const ConnectAttempt &) = delete;
    ConnectAttempt &operator=(const ConnectAttempt &) = delete;
    void answered() { answered_ = true; }

  private:
    vorn_ssl_reporter::Connection &c_;
    const VornTlsSetup &tls_;
    bool answered_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the metric sender

bool vorn_ssl_reporter::connectStalled(const Connection &c) const {
    const int64_t since = c.connecting_since.load();
    if (since == 0) return false;
    const VornSSLSocketFactory *factory = tls_ ? tls_->peek() : nullptr;
    if (factory && factory->lastConnectFailed()) return true;
    // A handshake the collector is answering is slow, not stalled.
    if (c.cut->heard()) return false;
    const auto began = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(since)));
    return Clock::now() - began >= std::chrono::milliseconds(kVornConnectWaitMs);
}

void vorn_ssl_reporter::setLink(Connection &c, Link link) {
    if (c.link.exchange(link) != link) flushProgress();
}

// A connection that worked and then fails was most likely closed by the
// collector or a balancer in front of it (a restart, an idle time-out): it
// is only lost, the next cycle connects again, and an exit flush waits for
// that rather than dropping what is queued. A call that timed out, or a
// failure on a connection that never carried a call, leaves the collector
// known unreachable, as a failed connect does.
void vorn_ssl_reporter::callFailed(Connection &c, const TException &error) {
    c.connected = false;
    const bool proven = c.proven;
    c.proven = false;
    const auto *transport = dynamic_cast<const TTransportException *>(&error);
    if (proven && transport && transport->getType() != TTransportException::TIMED_OUT) {
        c.connection_lost = true;
        return;
    }
    setLink(c, kLinkDown);
}

int vorn_ssl_reporter::connect(Connection &c) {
    if (!tls_ || c.cut->isCut()) return -1;
    if (c.connection_lost) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "connect: Lost connection -- attempting reconnect...");
        c.connection_lost = false;
    } else {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "connect: Attempting to connect...");
    }

    // The last connection's stack (its zlib state above all) goes now, not
    // when a later attempt opens.
    c.client.reset();
    c.transport.reset();
    std::shared_ptr<VornSSLSocket> socket;
    ConnectAttempt attempt(c, *tls_);
    try {
        std::string host;
        int port;
        getSocketParams(host, port);
        if (is_unresolvable(host))
            throw TTransportException(TTransportException::NOT_OPEN,
                                      "host '" + host + "' is in a reserved domain and cannot be reached");
        // The socket waits for the TLS set-up only once TCP is connected:
        // a CLI run whose collector is down learns it without that wait.
        socket = std::make_shared<VornSSLSocket>(tls_, host, port);
        socket->cutBy(c.cut);
        socket->setRecvTimeout(timing_.recv_timeout_ms);
        socket->setSendTimeout(timing_.send_timeout_ms);
        socket->setConnTimeout(timing_.conn_timeout_ms);
        // Name resolution and the handshake happen in open(), which holds
        // the fork guard around them.
        socket->open();
        // Only a connection that opened gets the compressor: its zlib state
        // is a few hundred kilobytes to set up, which a worker whose
        // collector refuses it would pay again at every attempt.
        auto transport = std::make_shared<VornDeflateTransport>(socket);
        auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport);
        c.transport = transport;
        c.client = std::make_shared<wire::CollectorClient>(protocol);
    } catch (const TTransportException &e) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "connect: Vorn SSL Reporter failed to connect: %s",
                 e.what());
        setLink(c, kLinkDown);
        setServerResponse(5);
        return -1;
    } catch (const std::exception &e) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "connect: Failed to connect to the collector: %s", e.what());
        setLink(c, kLinkDown);
        return -1;
    } catch (...) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "connect: Failed to connect to the collector.");
        setLink(c, kLinkDown);
        return -1;
    }
    attempt.answered();
    c.connection_lost = true;
    c.connected = true;
    c.fd = socket->getSocketFD();
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "connect: Vorn SSL Reporter connection (re)established");

    wire::ResultMessage answer;
    c.proven = false;  // its own ping proves nothing yet
    if (!ping(c, "connect", &answer)) {
        setServerResponse(5);
        return -1;
    }
    setLink(c, kLinkUp);
    // REDIRECT and unknown codes leave the state as it was.
    const int response = vorn_classify_answer(answer.result).server_response;
    if (response != 0) setServerResponse(response);
    return c.fd;
}

bool vorn_ssl_reporter::ping(Connection &c, const char *who, wire::ResultMessage *answer) {
    wire::ResultMessage ignored;
    try {
        c.client->ping(answer ? *answer : ignored, service_key_);
    } catch (const TException &e) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "%s: Ping error: %s", who, e.what());
        callFailed(c, e);
        return false;
    }
    return true;
}

int vorn_ssl_reporter::close(const std::shared_ptr<TTransport> &transport) {
    if (!transport) return -1;
    try {
        if (transport->isOpen()) transport->close();
    } catch (const TException &e) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "close: Failed to close SSL connection: %s", e.what());
        return -1;
    }
    return 0;
}

int vorn_ssl_reporter::setRetryDelay(bool &retrying, int64_t &delay_ms, int &count, Clock::time_point &next,
                                     const char *name) const {
    int64_t wait_s;
    if (!retrying) {
        count = 1;
        delay_ms = timing_.retry_initial_ms;
        retrying = true;
        wait_s = 0;
    } else {
        if (count > kVornMaxRetries) {
            retrying = false;
            return -1;
        }
        wait_s = delay_ms / 1000;
    }
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "%s: Retry in %d seconds", name, static_cast<int>(wait_s));
    next = Clock::now() + std::chrono::milliseconds(delay_ms);
    delay_ms = std::min<int64_t>(static_cast<int64_t>(delay_ms * 1.5), timing_.retry_max_ms);
    count++;
    return 0;
}

int vorn_ssl_reporter::setRedirectAddress(const std::string &address) {
    size_t colon = address.find(':');
    if (colon == std::string::npos) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "setRedirectAddress: invalid redirect address: %s",
                      address.c_str());
        return -1;
    }
    std::string port_text = address.substr(colon + 1);
    errno = 0;
    char *end = nullptr;
    long port = std::strtol(port_text.c_str(), &end, 10);
    // Digits only, and a port that fits: anything else is a broken answer.
    if (port_text.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "setRedirectAddress: invalid port: %s",
                      port_text.c_str());
        return -1;
    }
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "setRedirectAddress: setting redirect address to %s",
             address.c_str());
    setSocketParams(address.substr(0, colon), static_cast<int>(port));
    return 0;
}

uint64_t vorn_ssl_reporter::getMessages(StringQueue &queue, BsonMessages &batch, int batch_kb, bool wait) {
    const uint64_t limit = static_cast<uint64_t>(batch_kb) * 1024;
    if (batch.size >= limit) return batch.size;
    size_t n = queue.occupancy();
    auto deadline = Clock::now() + std::chrono::milliseconds(wait ? timing_.collect_wait_ms : 0);
    if (n == 0) n = 1;
    // Taken under one lock; copied into the batch (and given back to their
    // producers) after it.
    std::vector<std::shared_ptr<QueuedMessage>> &taken = batch.taken;
    taken.clear();
    queue.popMany(taken, n, deadline);
    for (const std::shared_ptr<QueuedMessage> &message : taken) batch.add(message->data(), message->size());
    taken.clear();
    return batch.size;
}

bool vorn_ssl_reporter::batchLimitReached(const BsonMessages &batch, Clock::time_point deadline, int batch_kb) {
    return Clock::now() >= deadline || batch.size >= static_cast<uint64_t>(batch_kb) * 1024;
}

void vorn_ssl_reporter::refreshHostId(bool starting) {
    std::lock_guard<std::mutex> lock(host_id_mutex_);
    host_probes_.refreshHostId(identity_, starting);
    host_id_.__set_hostname(identity_.hostname);
    host_id_.__set_pid(identity_.pid);
    host_id_.__set_ec2InstanceID(identity_.ec2InstanceID);
    host_id_.__set_ec2AvailabilityZone(identity_.ec2AvailabilityZone);
    host_id_.__set_dockerContainerID(identity_.dockerContainerID);
    host_id_.__set_macAddresses(identity_.macAddresses);
    host_id_.__set_herokuDynoID(identity_.herokuDynoID);
    host_id_.__set_azAppServiceInstanceID(identity_.azAppServiceInstanceID);
}

wire::HostID vorn_ssl_reporter::getHostId() {
    std::lock_guard<std::mutex> lock(host_id_mutex_);
    return host_id_;
}

// ---------------------------------------------------------------------------
// The event sender thread

void vorn_ssl_reporter::idleWait() {
    // A pause between cycles, cut short when the Events queue is half full:
    // a steady stream must not overflow it while we sleep.
    events_.waitForAtLeast(events_.capacity() / 2, Clock::now() + std::chrono::milliseconds(timing_.idle_sleep_ms));
}

void vorn_ssl_reporter::dropAfterRetries(BsonMessages &batch) {
    VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR,
                  "eventSender.postEvents: Exceeded max number of retries (%d). Dropping message.", kVornMaxRetries);
    batch.clear();
}

void vorn_ssl_reporter::postBatch(BsonMessages &batch, Retry &post_retry, Retry &connect_retry, int &redirects,
                                  Clock::time_point &flush_deadline) {
    Connection &c = event_connection_;
    int interval;
    {
        std::lock_guard<std::mutex> lock(events_flush_interval_mutex_);
        interval = events_flush_interval_;
    }
    flush_deadline = Clock::now() + std::chrono::seconds(interval);
    wire::HostID identity = getHostId();

    wire::ResultMessage answer;
    try {
        c.client->postEvents(answer, service_key_, batch.messages, wire::EncodingType::BSON, identity);
    } catch (const TException &e) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "eventSender: Connection error: %s", e.what());
        if (setRetryDelay(post_retry, "eventSender.postEvents") != 0) dropAfterRetries(batch);
        callFailed(c, e);
        failed_count_ += batch.messages.size();
        return;
    }

    setLink(c, kLinkUp);
    c.proven = true;
    const VornCollectorAnswer kind = vorn_classify_answer(answer.result);
    switch (kind.action) {
        case VornAnswerAction::kDelivered:
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "eventSender: Sent Event(s)");
            sent_count_ += batch.messages.size();
            batch.clear();
            post_retry.retrying = false;
            redirects = 0;
            vorn_internal_stats_collector_response_ok();
            break;
        case VornAnswerAction::kRetryLater:
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "eventSender: Server responded: %s", kind.reason);
            failed_count_ += batch.messages.size();
            if (setRetryDelay(post_retry, "eventSender.postEvents") != 0) dropAfterRetries(batch);
            if (answer.result == wire::ResultCode::TRY_LATER)
                vorn_internal_stats_collector_response_try_later();
            else
                vorn_internal_stats_collector_response_limit_exceeded();
            break;
        case VornAnswerAction::kStop:
            VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "eventSender: Server responded: %s", kind.reason);
            batch.clear();
            events_.close();
            flushProgress();
            break;
        case VornAnswerAction::kRedirect:
            if (redirects > kVornMaxRedirects) {
                VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "eventSender: Max redirects of %d exceeded",
                              kVornMaxRedirects);
                events_.close();
                flushProgress();
                break;
            }
            c.connected = false;
            setRedirectAddress(answer.arg);
            post_retry.retrying = false;
            connect_retry.retrying = false;
            redirects++;
            break;
        case VornAnswerAction::kKeep:
            break;  // the batch stays for a later cycle
    }
}

void vorn_ssl_reporter::eventSender() {
    // Named so that top, perf and /proc tell it from the host's own threads.
    pthread_setname_np(pthread_self(), "vorn-events");
    // An exception escaping a thread would end the host process (PHP): a
    // cycle that fails unexpectedly costs its batch and the connection only.
    while (true) {
        try {
            eventSenderLoop();
            return;
        } catch (const std::exception &e) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "eventSender: unexpected error: %s", e.what());
        } catch (...) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_ERROR, "eventSender: unexpected error");
        }
        {
            std::lock_guard<std::mutex> lock(event_connection_.calls);
            event_connection_.connected = false;
            close(event_connection_.transport);
        }
        holding_ = false;
        held_count_ = 0;
        pause(timing_.idle_sleep_ms);
    }
}

void vorn_ssl_reporter::eventSenderLoop() {
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH, "STARTING: eventSender SSL sending thread");
    for (int i = 0; i < 3; i++) startPause(timing_.start_pause_ms);
    Connection &c = event_connection_;
    BsonMessages batch;
    Retry post_retry, connect_retry;
    int connect_failures = 0;
    int redirects = 0;
    const auto ping_interval = std::chrono::milliseconds(timing_.ping_interval_ms);
    Clock::time_point ping_time = Clock::now() + ping_interval;
    Clock::time_point flush_deadline = Clock::now();
    refreshHostId(true);

    while (true) {
        if (events_.isClosed() || profiling_.isClosed()) {
            // The metric sender may still use the connection; the last of
            // the two to end closes it.
            if (metricSenderStopping()) {
                std::lock_guard<std::mutex> lock(c.calls);
                if (c.connected && close(c.transport) == 0) c.connected = false;
            }
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW,
                     "eventSender: STOPPING: Message queue %lu/%lu: %lu in -> %lu sent + %lu dropped + %lu failed + "
                     "%lu in-queue",
                     static_cast<unsigned long>(events_.largest()), static_cast<unsigned long>(events_.capacity()),
                     static_cast<unsigned long>(events_.pushed()), static_cast<unsigned long>(sent_count_.load()),
                     static_cast<unsigned long>(events_.overflowed()), static_cast<unsigned long>(failed_count_.load()),
                     static_cast<unsigned long>(events_.occupancy()));
            return;
        }
        Clock::time_point now = Clock::now();
        const bool flushing = doFlushEvents_.load();

        if (!c.connected) {
            if (connect_retry.retrying && now < connect_retry.next) {
                pause(timing_.idle_sleep_ms);
                continue;
            }
            int connected;
            {
                // The metric sender may have connected while we looked.
                std::lock_guard<std::mutex> lock(c.calls);
                connected = c.connected ? c.fd.load() : connect(c);
            }
            if (connected < 0) {
                if (connect_retry.retrying) {
                    if (connect_failures == kVornMaxRetries) {
                        std::string host;
                        int port;
                        getSocketParams(host, port);
                        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING,
                                      "eventSender: Not able to connect to %s:%d after %d retries (Error %d). Please "
                                      "check firewall settings.",
                                      host.c_str(), port, kVornMaxRetries, getServerResponse());
                    }
                    connect_failures++;
                } else {
                    connect_failures = 0;
                }
                // Connecting never gives up: only the delay grows.
                connect_retry.count = 0;
                setRetryDelay(connect_retry, "eventSender.connect");
                pause(timing_.idle_sleep_ms);
            } else {
                connect_retry.retrying = false;
                idleWait();
            }
            continue;
        }

        bool sent = false;
        bool idle = post_retry.retrying && now < post_retry.next && !flushing;
        if (!idle) {
            holding_ = true;
            getMessages(events_, batch, events_flush_batchsize_);
            // With events in hand, waiting for a profiling snapshot would
            // only let the Events queue overflow under a steady stream.
            getMessages(profiling_, batch, events_flush_batchsize_, batch.messages.empty());
            held_count_ = batch.messages.size();
            if (!batch.messages.empty() &&
                (flushing || batchLimitReached(batch, flush_deadline, events_flush_batchsize_))) {
                std::lock_guard<std::mutex> lock(c.calls);
                // Lost by the metric sender meanwhile: the batch waits for
                // the next connection.
                if (c.connected) {
                    postBatch(batch, post_retry, connect_retry, redirects, flush_deadline);
                    ping_time = Clock::now() + ping_interval;
                    sent = true;
                }
            }
            held_count_ = batch.messages.size();
            holding_ = !batch.messages.empty();
            if (flushing && events_.occupancy() == 0 && !(holding_ && moved(c))) {
                doFlushEvents_ = false;
                VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "doFlushEvents_ set to false");
                flushProgress();
            }
        }

        {
            std::lock_guard<std::mutex> lock(c.calls);
            if (!c.connected) {
                close(c.transport);
            } else if (Clock::now() >= ping_time) {
                ping(c, "eventSender");
                ping_time = Clock::now() + ping_interval;
            }
        }
        if (!sent) {
            if (c.connected && !idle)
                idleWait();
            else
                pause(timing_.idle_sleep_ms);
        }
    }
}
