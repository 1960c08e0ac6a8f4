/*
 * Implements a fixed-precision histogram of non-negative integers: counts_ holds buckets that
 * double in width, each split into sub-buckets, so every value is kept to the requested
 * significant figures. The constructor derives that geometry, recordValues updates counts, total,
 * min and max, and the statistics read them back as equivalent-value ranges. encode writes the
 * HdrHistogram V2 layout, deflates it behind an 8-byte header and base64-encodes it; decode
 * reverses each step, checking sizes before trusting them.
 */
#include "metrics/hdr_histogram.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/assert_private.h"

namespace corvatide {

namespace {

/* Cookies of HdrHistogram's V2 format; 0x10 marks 9-byte LEB128 words. */
constexpr uint32_t kEncodingCookie = 0x1c849303u | 0x10u;
constexpr uint32_t kCompressedEncodingCookie = 0x1c849304u | 0x10u;
// Cookie, payload length, index offset and figures take 4 bytes each; lowest, highest and ratio
// take 8 each: 4*4 + 3*8 = 40.
constexpr size_t kEncodingHeaderSize = 40;
constexpr size_t kMaxWordSize = 9;

// Smallest bits with 2^bits >= v; e.g. 2000 gives 11 (2048), and v of 1 or less gives 0.
int32_t ceilLog2(int64_t v) {
    int32_t bits = 0;
    while ((int64_t{1} << bits) < v) ++bits;
    return bits;
}

void putBigEndian(std::vector<uint8_t> &out, uint64_t v, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint64_t getBigEndian(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

/* LEB128 over the zig-zag form; the ninth byte carries a full 8 bits. */
void putZigZag(std::vector<uint8_t> &out, int64_t signed_value) {
    // Zig-zag maps 0,-1,1,-2,... to 0,1,2,3,..., so -3 becomes 5. Example: 300 becomes 600,
    // written as 0xD8 then 0x04.
    uint64_t v = (static_cast<uint64_t>(signed_value) << 1) ^ static_cast<uint64_t>(signed_value >> 63);
    for (int i = 0; i < 8; ++i) {
        if ((v >> 7) == 0) {
            out.push_back(static_cast<uint8_t>(v));
            return;
        }
        out.push_back(static_cast<uint8_t>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Reads one word written by putZigZag, advancing p; false when the input ends inside a word. A
// ninth byte is taken whole as bits 56-63.
bool getZigZag(const uint8_t *&p, const uint8_t *end, int64_t &out) {
    uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
        if (p == end) return false;
        uint8_t b = *p++;
        if (i == 8) {
            v |= static_cast<uint64_t>(b) << 56;
            break;
        }
        v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) break;
    }
    out = static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
    return true;
}

std::string toBase64(const std::vector<uint8_t> &bytes) {
    // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL it leaves out of its
    // return value: 8 bytes need 12 characters, 13 with the NUL.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

bool fromBase64(const std::string &text, std::vector<uint8_t> &bytes) {
    std::string t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    if (t.empty() || t.size() % 4 != 0 || t.size() > INT_MAX) return false;
    bytes.resize(t.size() / 4 * 3);
    int n =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char *>(t.data()), static_cast<int>(t.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock returns 3 bytes per group, padding included, so each trailing '=' removes
    // one. The length check above guarantees at least 4 characters here.
    size_t padding = (t[t.size() - 1] == '=') + (t[t.size() - 2] == '=');
    bytes.resize(static_cast<size_t>(n) - padding);
    return true;
}

// Inflates in one call into exactly limit bytes and keeps only what was written; true only when
// the whole stream ended within that limit.
bool inflateAll(const uint8_t *data, size_t size, size_t limit, std::vector<uint8_t> &out) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<Bytef *>(data);
    zs.avail_in = static_cast<uInt>(size);
    out.assign(limit, 0);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(limit);
    int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

}  // namespace

HdrHistogram::HdrHistogram(int64_t highest_trackable_value, int significant_figures)
    : highest_trackable_value_(highest_trackable_value), significant_figures_(significant_figures) {
    VORN_ASSERT(significant_figures >= 1 && significant_figures <= 5);
    VORN_ASSERT(highest_trackable_value >= 2 * kLowestDiscernibleValue);

    // Single-unit resolution up to 2 * 10^figures keeps every bucket within
    // the requested relative precision.
    int64_t largest_single_unit_value = 2;
    for (int i = 0; i < significant_figures; ++i) largest_single_unit_value *= 10;
    // Example with 3 figures: largest_single_unit_value 2000, magnitude 11, so sub_bucket_count_
    // 2048, half 1024, mask 2047 and leading_zero_count_base_ 53.
    int32_t sub_bucket_count_magnitude = ceilLog2(largest_single_unit_value);
    sub_bucket_half_count_magnitude_ = (sub_bucket_count_magnitude > 1 ? sub_bucket_count_magnitude : 1) - 1;
    sub_bucket_count_ = int32_t{1} << (sub_bucket_half_count_magnitude_ + 1);
    sub_bucket_half_count_ = sub_bucket_count_ / 2;
    sub_bucket_mask_ = int64_t{sub_bucket_count_} - 1;  // unit magnitude is 0: lowest value 1
    leading_zero_count_base_ = 64 - sub_bucket_half_count_magnitude_ - 1;

    // Each extra bucket doubles the covered range. Example: 3 figures and highest 10000: 2048,
    // 4096 and 8192 are all <= 10000, giving 4 buckets.
    int64_t smallest_untrackable_value = sub_bucket_count_;
    bucket_count_ = 1;
    while (smallest_untrackable_value <= highest_trackable_value) {
        if (smallest_untrackable_value > INT64_MAX / 2) {
            ++bucket_count_;
            break;
        }
        smallest_untrackable_value <<= 1;
        ++bucket_count_;
    }
    // Bucket 0 uses all sub_bucket_count_ slots and later buckets only their upper half, hence
    // (bucket_count_ + 1) halves: 5 * 1024 = 5120 in the example.
    counts_.assign(static_cast<size_t>(bucket_count_ + 1) * static_cast<size_t>(sub_bucket_half_count_), 0);
    min_non_zero_value_ = INT64_MAX;
}

int32_t HdrHistogram::bucketIndexOf(int64_t value) const {
    // OR-ing in the mask keeps values below sub_bucket_count_ in bucket 0. In the example, 5000
    // has 51 leading zeros, giving bucket 53 - 51 = 2.
    return leading_zero_count_base_ - __builtin_clzll(static_cast<uint64_t>(value | sub_bucket_mask_));
}

// Example: 5000 is bucket 2, sub-bucket 5000 >> 2 = 1250, base (2 + 1) << 10 = 3072, index 3072 +
// 1250 - 1024 = 3298; 100 maps to index 100.
int32_t HdrHistogram::countsIndexFor(int64_t value) const {
    int32_t bucket_index = bucketIndexOf(value);
    int32_t sub_bucket_index = static_cast<int32_t>(value >> bucket_index);
    int32_t bucket_base_index = (bucket_index + 1) << sub_bucket_half_count_magnitude_;
    return bucket_base_index + sub_bucket_index - sub_bucket_half_count_;
}

// Inverse of countsIndexFor, giving the slot's lowest value: 3298 is bucket 2, sub-bucket 226 +
// 1024 = 1250, value 5000. Indexes below the half count fold into bucket 0.
int64_t HdrHistogram::valueAtIndex(int32_t index) const {
    int32_t bucket_index = (index >> sub_bucket_half_count_magnitude_) - 1;
    int32_t sub_bucket_index = (index & (sub_bucket_half_count_ - 1)) + sub_bucket_half_count_;
    if (bucket_index < 0) {
        sub_bucket_index -= sub_bucket_half_count_;
        bucket_index = 0;
    }
    return int64_t{sub_bucket_index} << bucket_index;
}

// Width of the slot holding value: 5000 sits in bucket 2, so 4 values (5000 to 5003) share its
// slot.
int64_t HdrHistogram::sizeOfEquivalentValueRange(int64_t value) const {
    int32_t bucket_index = bucketIndexOf(value);
    int64_t sub_bucket_index = value >> bucket_index;
    int32_t adjusted_bucket = sub_bucket_index >= sub_bucket_count_ ? bucket_index + 1 : bucket_index;
    return int64_t{1} << adjusted_bucket;
}

int64_t HdrHistogram::lowestEquivalentValue(int64_t value) const {
    int32_t bucket_index = bucketIndexOf(value);
    return (value >> bucket_index) << bucket_index;
}

int64_t HdrHistogram::highestEquivalentValue(int64_t value) const {
    return lowestEquivalentValue(value) + sizeOfEquivalentValueRange(value) - 1;
}

bool HdrHistogram::recordValues(int64_t value, int64_t count) {
    // The bucket array reaches somewhat past the highest trackable value;
    // the limit is the configured one, not the array's.
    if (value < 0 || value > highest_trackable_value_ || count < 1 || count > INT64_MAX - total_count_) return false;
    int32_t index = countsIndexFor(value);
    counts_[static_cast<size_t>(index)] += count;
    total_count_ += count;
    if (value != 0 && value < min_non_zero_value_) min_non_zero_value_ = value;
    if (value > max_value_) max_value_ = value;
    return true;
}

// Replays other's non-empty slots by their lowest values; returns the total count this histogram
// refused, such as values above its own highest trackable value.
int64_t HdrHistogram::add(const HdrHistogram &other) {
    int64_t dropped = 0;
    for (const Bucket &b : other.recordedBuckets())
        if (!recordValues(b.value, b.count)) dropped += b.count;
    return dropped;
}

void HdrHistogram::reset() {
    std::fill(counts_.begin(), counts_.end(), 0);
    total_count_ = 0;
    min_non_zero_value_ = INT64_MAX;
    max_value_ = 0;
}

int64_t HdrHistogram::countAtValue(int64_t value) const {
    if (value < 0 || value > highest_trackable_value_) return 0;
    return counts_[static_cast<size_t>(countsIndexFor(value))];
}

int64_t HdrHistogram::min() const {
    // A recorded zero makes the minimum 0; an empty histogram also gives 0.
    if (counts_[0] > 0 || min_non_zero_value_ == INT64_MAX) return 0;
    return lowestEquivalentValue(min_non_zero_value_);
}

int64_t HdrHistogram::max() const {
    // Empty, or only zeros recorded, gives 0; otherwise the top of max_value_'s slot.
    return max_value_ == 0 ? 0 : highestEquivalentValue(max_value_);
}

double HdrHistogram::mean() const {
    if (total_count_ == 0) return 0.0;
    double total = 0.0;
    // Each slot is weighted at its midpoint: the 5000 slot of width 4 counts as 5002.
    for (const Bucket &b : recordedBuckets())
        total += static_cast<double>(b.count) *
                 static_cast<double>(lowestEquivalentValue(b.value) + (sizeOfEquivalentValueRange(b.value) >> 1));
    return total / static_cast<double>(total_count_);
}

int64_t HdrHistogram::valueAtPercentile(double percentile) const {
    double requested = percentile < 100.0 ? percentile : 100.0;
    // Example: 10 values at the 90th percentile gives 9.5, truncated to 9; the first slot where
    // the running total reaches 9 answers.
    int64_t count_at_percentile = static_cast<int64_t>(requested / 100.0 * static_cast<double>(total_count_) + 0.5);
    if (count_at_percentile < 1) count_at_percentile = 1;
    int64_t running = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
        running += counts_[i];
        if (running >= count_at_percentile) {
            int64_t value = valueAtIndex(static_cast<int32_t>(i));
            return percentile == 0.0 ? lowestEquivalentValue(value) : highestEquivalentValue(value);
        }
    }
    return 0;
}

std::vector<HdrHistogram::Bucket> HdrHistogram::recordedBuckets() const {
    std::vector<Bucket> out;
    for (size_t i = 0; i < counts_.size(); ++i)
        if (counts_[i] != 0) out.push_back({valueAtIndex(static_cast<int32_t>(i)), counts_[i]});
    return out;
}

void HdrHistogram::encodeCounts(std::vector<uint8_t> &out) const {
    // Up to the bucket of the largest value; a run of zeros is one negative word.
    size_t limit = static_cast<size_t>(countsIndexFor(max_value_)) + 1;
    for (size_t i = 0; i < limit;) {
        int64_t count = counts_[i++];
        if (count != 0) {
            putZigZag(out, count);
            continue;
        }
        int64_t zeros = 1;
        while (i < limit && counts_[i] == 0) {
            ++zeros;
            ++i;
        }
        putZigZag(out, -zeros);
    }
}

std::string HdrHistogram::encode() const {
    std::vector<uint8_t> plain;
    plain.reserve(kEncodingHeaderSize + 64);
    putBigEndian(plain, kEncodingCookie, 4);
    putBigEndian(plain, 0, 4);  // payload length, filled in below
    putBigEndian(plain, 0, 4);  // normalizing index offset
    putBigEndian(plain, static_cast<uint64_t>(significant_figures_), 4);
    putBigEndian(plain, static_cast<uint64_t>(kLowestDiscernibleValue), 8);
    putBigEndian(plain, static_cast<uint64_t>(highest_trackable_value_), 8);
    double ratio = 1.0;  // integer-to-double conversion ratio, as its IEEE bits
    uint64_t ratio_bits;
    std::memcpy(&ratio_bits, &ratio, sizeof ratio_bits);
    putBigEndian(plain, ratio_bits, 8);
    encodeCounts(plain);
    // The 40-byte header leaves everything after it as the count payload, whose length is patched
    // big-endian into bytes 4 to 7.
    uint64_t payload_length = plain.size() - kEncodingHeaderSize;
    for (int i = 0; i < 4; ++i) plain[4 + i] = static_cast<uint8_t>(payload_length >> (24 - 8 * i));

    uLongf compressed_size = compressBound(static_cast<uLong>(plain.size()));
    // The first 8 bytes stay free for the compressed cookie and length, copied in once compress
    // reports the real size.
    std::vector<uint8_t> out(8 + compressed_size);
    int rc = compress(out.data() + 8, &compressed_size, plain.data(), static_cast<uLong>(plain.size()));
    VORN_ASSERT(rc == Z_OK);  // only fails for lack of memory or a too small buffer
    out.resize(8 + compressed_size);
    std::vector<uint8_t> header;
    putBigEndian(header, kCompressedEncodingCookie, 4);
    putBigEndian(header, compressed_size, 4);
    std::copy(header.begin(), header.end(), out.begin());
    return toBase64(out);
}

std::unique_ptr<HdrHistogram> HdrHistogram::decode(const std::string &base64) {
    std::vector<uint8_t> raw;
    if (!fromBase64(base64, raw) || raw.size() < 8 || getBigEndian(raw.data(), 4) != kCompressedEncodingCookie)
        return nullptr;
    uint64_t compressed_size = getBigEndian(raw.data() + 4, 4);
    if (compressed_size > raw.size() - 8) return nullptr;

    // Decompress just the header first: its fields bound the whole payload.
    std::vector<uint8_t> plain;
    // The 40-byte limit stops inflate early, so the result is false for any real payload and goes
    // unchecked; only the bytes obtained matter here.
    inflateAll(raw.data() + 8, compressed_size, kEncodingHeaderSize, plain);
    if (plain.size() < kEncodingHeaderSize || getBigEndian(plain.data(), 4) != kEncodingCookie) return nullptr;
    uint64_t payload_length = getBigEndian(plain.data() + 4, 4);
    uint64_t figures = getBigEndian(plain.data() + 12, 4);
    int64_t lowest = static_cast<int64_t>(getBigEndian(plain.data() + 16, 8));
    int64_t highest = static_cast<int64_t>(getBigEndian(plain.data() + 24, 8));
    if (figures < 1 || figures > 5 || lowest != kLowestDiscernibleValue || highest < 2) return nullptr;
    auto h = std::make_unique<HdrHistogram>(highest, static_cast<int>(figures));
    // Each word covers at least one slot and takes at most 9 bytes, so a longer payload cannot be
    // valid; this also caps the allocation below.
    if (payload_length > h->counts_.size() * kMaxWordSize) return nullptr;
    size_t expected = kEncodingHeaderSize + payload_length;
    if (!inflateAll(raw.data() + 8, compressed_size, expected, plain) || plain.size() != expected) return nullptr;

    const uint8_t *p = plain.data() + kEncodingHeaderSize;
    const uint8_t *end = plain.data() + plain.size();
    size_t index = 0;
    while (p < end) {
        int64_t word;
        if (!getZigZag(p, end, word)) return nullptr;
        if (word < 0) {
            // A zero run may not skip past the last slot; INT64_MIN is refused because negating it
            // overflows.
            if (word == INT64_MIN || static_cast<uint64_t>(-word) > h->counts_.size() - index) return nullptr;
            index += static_cast<size_t>(-word);
            continue;
        }
        if (index >= h->counts_.size()) return nullptr;
        // A zero word only advances the index; recordValues refuses values above the decoded
        // highest value and counts that would overflow the total.
        if (word > 0 && !h->recordValues(h->valueAtIndex(static_cast<int32_t>(index)), word)) return nullptr;
        ++index;
    }
    return h;
}

}  // namespace corvatide
