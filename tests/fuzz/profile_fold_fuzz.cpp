// Arbitrary bytes as a file of profiling events: every document the decoder
// accepts goes to the folder (as corvatide-dump --folded does), which must
// never read outside it, whatever keys, types and frame counts it holds;
// the flame graph of the result is drawn as well.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dump/bson_json.h"
#include "dump/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    corvatide::dump::ProfileFolder folder;
    std::string json, error;
    for (size_t at = 0; at + 4 <= size;) {
        size_t len =
            size_t(data[at]) | size_t(data[at + 1]) << 8 | size_t(data[at + 2]) << 16 | size_t(data[at + 3]) << 24;
        if (len < 5 || len > size - at || !corvatide::dump::document_to_json(data + at, len, json, error)) break;
        folder.add_document(data + at, len);
        at += len;
    }
    std::string folded = corvatide::dump::folded_text(folder.stacks());
    std::string svg = corvatide::dump::flame_graph_svg(folder.stacks(), "fuzz");
    if (svg.rfind("<?xml", 0) != 0) std::abort();
    return 0;
}
