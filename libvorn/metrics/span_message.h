/* A finished request as the transaction metrics fold it into histograms
 * and measurements. The request thread queues only a fixed-size record of it
 * (reporter/span_ring_private.h); the metric sender builds this from that. */
#ifndef VORN_METRICS_SPAN_MESSAGE_H
#define VORN_METRICS_SPAN_MESSAGE_H

#include <cstdint>
#include <memory>
#include <string>

namespace corvatide {

/* Polymorphic so that the consumer can tell an HttpSpanMessage from a plain
 * span by its dynamic type. */
class SpanMessage {
  public:
    /* A null text becomes empty. */
    SpanMessage(const char *service_name, const char *transaction, int64_t duration_us)
        : service_name_(service_name ? service_name : ""),
          transaction_(transaction ? transaction : ""),
          duration_(duration_us) {}
    virtual ~SpanMessage() = default;

    const std::string &getServiceName() const { return service_name_; }
    const std::string &getTransaction() const { return transaction_; }
    int64_t getDuration() const { return duration_; }

  private:
    std::string service_name_;
    std::string transaction_;
    int64_t duration_; /* microseconds */
};

class HttpSpanMessage : public SpanMessage {
  public:
    HttpSpanMessage(const char *service_name, const char *transaction, int64_t duration_us, int status,
                    const char *method, int has_error)
        : SpanMessage(service_name, transaction, duration_us),
          status_(status),
          method_(method ? method : ""),
          has_error_(has_error != 0) {}

    int getStatus() const { return status_; }
    const std::string &getMethod() const { return method_; }
    bool hasError() const { return has_error_; }

  private:
    int status_;
    std::string method_;
    bool has_error_;
};

constexpr int kSpanTypePlain = 0;
constexpr int kSpanTypeHttp = 1;

/* The span of `type` (kSpanTypePlain or kSpanTypeHttp); null for any
 * other type. */
inline std::shared_ptr<SpanMessage> makeSpanMessage(int type, const char *service_name, const char *transaction,
                                                    int64_t duration_us, int status, const char *method,
                                                    int has_error) {
    if (type == kSpanTypePlain) return std::make_shared<SpanMessage>(service_name, transaction, duration_us);
    if (type == kSpanTypeHttp)
        return std::make_shared<HttpSpanMessage>(service_name, transaction, duration_us, status, method, has_error);
    return nullptr;
}

}  // namespace corvatide

#endif
