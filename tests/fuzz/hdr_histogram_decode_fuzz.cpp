// Encoded histograms from elsewhere: decoding arbitrary input must never crash
// or read out of bounds, and whatever decodes must survive its own round trip.
// The input is tried twice: as the text itself, and as the uncompressed
// payload (header and counts) wrapped the way an encoder would, which reaches
// the count parsing that random text never gets to.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "metrics/hdr_histogram.h"

namespace {

std::string wrap(const uint8_t *data, size_t size) {
    uLongf compressed_size = compressBound(static_cast<uLong>(size));
    std::vector<uint8_t> out(8 + compressed_size);
    if (compress(out.data() + 8, &compressed_size, data, static_cast<uLong>(size)) != Z_OK) return std::string();
    const uint32_t cookie = 0x1c849314u;
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(cookie >> (24 - 8 * i));
        out[4 + i] = static_cast<uint8_t>(compressed_size >> (24 - 8 * i));
    }
    out.resize(8 + compressed_size);
    std::string text(4 * ((out.size() + 2) / 3) + 1, '\0');
    text.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), out.data(), static_cast<int>(out.size()))));
    return text;
}

void check(const std::string &text) {
    auto h = corvatide::HdrHistogram::decode(text);
    if (!h) return;
    auto again = corvatide::HdrHistogram::decode(h->encode());
    if (!again || again->totalCount() != h->totalCount() || again->max() != h->max() ||
        again->recordedBuckets().size() != h->recordedBuckets().size())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    check(std::string(reinterpret_cast<const char *>(data), size));
    check(wrap(data, size));
    return 0;
}
