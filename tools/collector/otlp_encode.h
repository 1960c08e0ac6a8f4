// OTLP trace export requests (ExportTraceServiceRequest) in the protobuf and
// JSON encodings, and the partial-success part of the answer. The protobuf
// writer is our own: the few messages and their field numbers are those of
// opentelemetry/proto/collector/trace/v1 and trace/v1, common/v1, resource/v1.
#ifndef CORVATIDE_COLLECTOR_OTLP_ENCODE_H
#define CORVATIDE_COLLECTOR_OTLP_ENCODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "otlp_span.h"

namespace corvatide::collector::otlp {

struct Scope {
    std::string name = "corvatide-collector";
    std::string version;
};

// Spans are grouped by their resource (service.name, host.name) in the order
// the resources first appear; spans keep their order within a group.
std::string encode_protobuf(const std::vector<Span> &spans, const Scope &scope);
std::string encode_json(const std::vector<Span> &spans, const Scope &scope);

// The partial success an ExportTraceServiceResponse may carry. False when the
// body cannot be read; an empty body (or one without the field) is full success.
struct PartialSuccess {
    int64_t rejected_spans = 0;
    std::string error_message;
};
bool decode_response_protobuf(const std::string &body, PartialSuccess &out);
bool decode_response_json(const std::string &body, PartialSuccess &out);

// Valid UTF-8: each byte of an invalid sequence becomes U+FFFD (protobuf
// strings must be UTF-8; event values are whatever the application had).
std::string valid_utf8(const std::string &s);

}  // namespace corvatide::collector::otlp

#endif
