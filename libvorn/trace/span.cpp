// Spans and custom metrics. Called from request threads without locks; the
// reporter's operations take care of their own concurrency. Every write into
// the caller's name buffer goes through NameWriter, which never passes the
// room it was given.
#define VORN_LOG_UNIT "vorn"
#include "vorn/debug.h"

#include <cmath>
#include <cstring>

#include "vorn/reporter.h"
#include "vorn/span.h"

namespace {

class NameWriter {
  public:
    NameWriter(char *buffer, size_t room) : buffer_(buffer), room_(room) { std::memset(buffer, 0, room + 1); }

    void append(const char *text, size_t n) {
        if (n > room_ - len_) n = room_ - len_;
        std::memcpy(buffer_ + len_, text, n);
        len_ += n;
    }
    void append(const char *text) { append(text, std::strlen(text)); }
    void replace(const char *text) {
        std::memset(buffer_, 0, len_);
        len_ = 0;
        append(text);
    }
    bool empty() const { return len_ == 0; }
    bool full() const { return len_ == room_; }
    size_t length() const { return len_; }
    const char *text() const { return buffer_; }

  private:
    char *buffer_;
    size_t room_;
    size_t len_ = 0;
};

bool non_empty(const char *s) {
    return s && *s;
}

// One piece of the URL between slashes: [begin, end).
struct Piece {
    const char *begin;
    const char *end;
};

// The next non-empty piece at or after *pos; false at the end of the text.
bool next_piece(const char **pos, Piece *piece) {
    const char *p = *pos;
    while (*p == '/') ++p;
    if (!*p) return false;
    const char *end = std::strchr(p, '/');
    if (!end) end = p + std::strlen(p);
    *piece = {p, end};
    *pos = end;
    return true;
}

bool piece_is(const Piece &piece, const char *text) {
    size_t n = std::strlen(text);
    return static_cast<size_t>(piece.end - piece.begin) == n && std::memcmp(piece.begin, text, n) == 0;
}

// At most two path segments of the URL: /users/42/edit?x=1 gives /users/42.
void append_url_segments(NameWriter &name, const char *url) {
    const char *pos = url;
    Piece piece;
    if (url[0] != '/') {
        // Relative or absolute URL: the first piece is a host, or a scheme
        // followed by the host.
        if (!next_piece(&pos, &piece)) return;
        if ((piece_is(piece, "http:") || piece_is(piece, "https:")) && !next_piece(&pos, &piece)) return;
    }
    for (int segment = 0; segment < 2 && next_piece(&pos, &piece); ++segment) {
        if (*piece.begin == '?' || *piece.begin == '#') return;
        const char *cut = static_cast<const char *>(std::memchr(piece.begin, '?', piece.end - piece.begin));
        if (!cut) cut = static_cast<const char *>(std::memchr(piece.begin, '#', piece.end - piece.begin));
        if (!cut) cut = piece.end;
        if (segment == 0) {
            if (name.empty()) name.append("/");
        } else {
            name.append("/");
        }
        name.append(piece.begin, static_cast<size_t>(cut - piece.begin));
    }
}

// The reporter that takes spans now, or none with the result to return.
vorn_reporter_t *span_reporter(int *failure) {
    vorn_reporter_t *reporter = vorn_reporter_current();
    if (!reporter) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "No reporter found.");
        *failure = VORN_SPAN_NO_REPORTER;
        return nullptr;
    }
    if (!reporter->span_ready || !reporter->span_ready(vorn_reporter_get_context(reporter))) {
        VORN_LOG_ONCE(VORN_MODULE_LIB, VORN_DEBUG_ERROR, "Reporter not ready.");
        *failure = VORN_SPAN_REPORTER_NOT_READY;
        return nullptr;
    }
    return reporter;
}

// The name, then the span to the reporter unless the caller only wants the
// name. The reporter's result is not used.
template <typename Send>
int derive_and_send(char *buffer, uint16_t size, const vorn_span_params_t *params, Send send) {
    int failure = 0;
    vorn_reporter_t *reporter = span_reporter(&failure);
    if (!reporter) return failure;
    void *context = vorn_reporter_get_context(reporter);
    int rc = vorn_span_get_transaction_name(reporter, context, buffer, size, params);
    if (rc >= 0 && (params->version < 2 || params->record_metrics)) send(reporter, context);
    return rc;
}

// Custom metrics without a reporter are dropped silently.
int add_custom_metric(const char *name, double value, int count, int host_tag, const char *service_name, int summary,
                      const vorn_metric_tag *tags, size_t tag_count) {
    vorn_reporter_t *reporter = vorn_reporter_current();
    if (!reporter || !reporter->add_custom_metric) return 0;
    return reporter->add_custom_metric(vorn_reporter_get_context(reporter), name, value, count, host_tag, service_name,
                                       summary, tags, tag_count);
}

}  // namespace

extern "C" {

int vorn_span_get_transaction_name(vorn_reporter_t *reporter, void *context, char *buffer, uint16_t size,
                                   const vorn_span_params_t *params) {
    if (!params) return VORN_SPAN_NO_PARAMS;
    if (!buffer || size == 0) return VORN_SPAN_NO_BUFFER;
    if (params->version != 1 && params->version != 2) return VORN_SPAN_BAD_VERSION;

    size_t room = size - 1u;
    if (room > VORN_TRANSACTION_NAME_MAX) room = VORN_TRANSACTION_NAME_MAX;
    NameWriter name(buffer, room);

    if (non_empty(params->domain)) {
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Prepending domain '%s' to transaction name", params->domain);
        name.append(params->domain);
        name.append("/");
    }
    if (non_empty(params->transaction)) {
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Using transaction name '%s'", params->transaction);
        name.append(params->transaction);
    } else if (non_empty(params->url)) {
        VORN_LOG(VORN_MODULE_LIB, VORN_DEBUG_HIGH, "Parsing transaction name from Url '%s'", params->url);
        append_url_segments(name, params->url);
        if (name.empty()) name.append("/");
    } else if (name.empty()) {
        // Not subject to the name limit: there is nothing to limit.
        name.append("unknown");
        buffer[size - 1] = '\0';
        return static_cast<int>(name.length());
    }

    if (reporter && reporter->is_within_limit && !reporter->is_within_limit(context, params->service, name.text()))
        name.replace("other");
    buffer[size - 1] = '\0';
    return static_cast<int>(name.length());
}

int vorn_span(char *buffer, uint16_t size, const vorn_span_params_t *params) {
    return derive_and_send(buffer, size, params, [&](vorn_reporter_t *reporter, void *context) {
        if (reporter->send_span) reporter->send_span(context, params->service, buffer, params->duration);
    });
}

int vorn_http_span(char *buffer, uint16_t size, const vorn_span_params_t *params) {
    return derive_and_send(buffer, size, params, [&](vorn_reporter_t *reporter, void *context) {
        if (reporter->send_http_span)
            reporter->send_http_span(context, params->service, buffer, params->duration, params->status, params->method,
                                     params->has_error);
    });
}

int vorn_custom_metric_summary(const char *name, double value, int count, int host_tag, const char *service_name,
                               const vorn_metric_tag *tags, size_t tag_count) {
    // Refused rather than summed: one NaN or infinity would take the values
    // of every other call of the interval with it.
    if (!std::isfinite(value)) return 0;
    return add_custom_metric(name, value, count, host_tag, service_name, 1, tags, tag_count);
}

int vorn_custom_metric_increment(const char *name, int count, int host_tag, const char *service_name,
                                 const vorn_metric_tag *tags, size_t tag_count) {
    return add_custom_metric(name, 0.0, count, host_tag, service_name, 0, tags, tag_count);
}

int vorn_get_profiling_interval(void) {
    int failure = 0;
    vorn_reporter_t *reporter = span_reporter(&failure);
    if (!reporter || !reporter->get_profiling_interval) return -1;
    return reporter->get_profiling_interval(vorn_reporter_get_context(reporter));
}

}  // extern "C"
