// Trace event documents from the network, through the OTLP export: the input
// is split into documents (a two-byte length each), read as events, fed to
// one span assembler as one task stream, and every span is encoded both ways.
// Nothing may read outside the input, and the assembler must end empty.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "otlp_encode.h"
#include "span_assembler.h"

using namespace corvatide::collector::otlp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<Span> spans;
    AssemblerOptions options;
    options.max_tasks = 4;
    options.max_ops_per_task = 64;
    SpanAssembler assembler(options, [&](Span &&s) { spans.push_back(std::move(s)); });
    uint64_t now = 0;
    while (size >= 2) {
        size_t n = static_cast<size_t>(data[0]) << 8 | data[1];
        data += 2;
        size -= 2;
        if (n > size) n = size;
        // An exact-size heap copy: the sanitizers see any overread.
        std::vector<uint8_t> document(data, data + n);
        data += n;
        size -= n;
        Event event;
        std::string error;
        if (read_event(document.data(), document.size(), event, error)) assembler.add(event, now++);
        if (now % 8 == 0) assembler.expire(now);
    }
    assembler.flush_all();
    if (assembler.open_tasks() != 0) std::abort();
    encode_protobuf(spans, Scope());
    encode_json(spans, Scope());
    return 0;
}
