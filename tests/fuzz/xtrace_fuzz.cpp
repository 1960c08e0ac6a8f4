// Parses arbitrary bytes as an X-Trace text. A refused text must leave the
// record alone; an accepted one must print and parse back to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vorn/metadata.h"

namespace {

bool same(const vorn_metadata_t &a, const vorn_metadata_t &b) {
    return a.version == b.version && std::memcmp(a.ids, b.ids, sizeof(a.ids)) == 0 && a.task_len == b.task_len &&
           a.op_len == b.op_len && a.flags == b.flags;
}

vorn_metadata_t patterned() {
    vorn_metadata_t md;
    vorn_metadata_init(&md);
    for (size_t i = 0; i < sizeof(md.ids); i++) md.ids[i] = static_cast<uint8_t>(0x5A ^ i);
    md.flags = 0xC3;
    return md;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    const vorn_metadata_t before = patterned();
    vorn_metadata_t md = before;
    if (vorn_metadata_fromstr(&md, text, size) != 0) {
        if (!same(before, md)) std::abort();
        return 0;
    }

    char buf[VORN_MAX_METADATA_STR_LEN];
    if (vorn_metadata_tostr(&md, buf, sizeof(buf)) != 0) std::abort();
    size_t len = std::strlen(buf);
    if (len != size) std::abort();

    vorn_metadata_t again = before;
    if (vorn_metadata_fromstr(&again, buf, len) != 0) std::abort();
    if (!same(md, again)) std::abort();
    return 0;
}
