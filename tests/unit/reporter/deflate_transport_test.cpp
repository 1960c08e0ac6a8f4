// The collector connection's compressed stream, read back by a plain zlib
// inflater as the collector reads it: after every flush all that was written
// so far decodes, whole and in order.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <thrift/transport/TBufferTransports.h>

#include "reporter/deflate_transport_private.h"

namespace {

using apache::thrift::transport::TMemoryBuffer;

// Text like an event's: fixed keys around ids that do not repeat.
std::string event_text(uint32_t n, size_t size) {
    // Fills `size` bytes with repeated keys around 8-digit hex ids that change each round. The
    // stream compresses well but not to nothing, and each `n` seeds a different sequence.
    std::string text;
    uint32_t x = n * 2654435761u + 1;
    while (text.size() < size) {
        x = x * 1103515245u + 12345u;
        char id[16];
        // %08X always writes 8 digits, which fit the 16-byte buffer with its terminator.
        std::snprintf(id, sizeof id, "%08X", x);
        text += "\"X-Trace\":\"2B";
        text += id;
        text += "\",\"Label\":\"entry\",\"Layer\":\"PHP\",";
    }
    // Cuts the last repetition so the text is exactly `size` bytes.
    text.resize(size);
    return text;
}

// Decodes the collector's side of the stream as it arrives.
class Reader {
  public:
    // One inflate stream lives across all decode calls, so each call continues the single stream
    // the collector reads.
    Reader() { EXPECT_EQ(Z_OK, inflateInit(&stream_)); }
    ~Reader() { inflateEnd(&stream_); }
    // Everything decodable in `wire` from `offset` on.
    std::string decode(const std::string &wire) {
        std::string out;
        // The wire buffer only grows, so `offset_` feeds inflate just the bytes added since the
        // last call.
        stream_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(wire.data())) + offset_;
        stream_.avail_in = static_cast<uInt>(wire.size() - offset_);
        offset_ = wire.size();
        while (stream_.avail_in > 0) {
            char chunk[16384];
            stream_.next_out = reinterpret_cast<Bytef *>(chunk);
            stream_.avail_out = sizeof chunk;
            // Z_SYNC_FLUSH yields everything decodable so far. The loop goes on while input
            // remains, because a 16 KiB chunk can fill before the input is used up.
            int rv = inflate(&stream_, Z_SYNC_FLUSH);
            EXPECT_TRUE(rv == Z_OK || rv == Z_BUF_ERROR) << rv << " " << (stream_.msg ? stream_.msg : "");
            out.append(chunk, sizeof chunk - stream_.avail_out);
            // Z_BUF_ERROR means no further progress is possible. A stream end would already have
            // failed the EXPECT above.
            if (rv != Z_OK) break;
        }
        return out;
    }

  private:
    z_stream stream_{};
    size_t offset_ = 0;
};

struct BatchCase {
    const char *name;
    int batches;
    int writes_per_batch;
    size_t write_size;
    // Compared against whether transport.restarts() is above zero.
    bool restarts;  // the input is long enough to restart the compressor
};

void PrintTo(const BatchCase &c, std::ostream *os) {
    *os << c.name;
}

class DeflateTransport : public ::testing::TestWithParam<BatchCase> {};

TEST_P(DeflateTransport, EveryFlushDecodesToAllThatWasWrittenInOrder) {
    const BatchCase &c = GetParam();
    auto wire = std::make_shared<TMemoryBuffer>();
    VornDeflateTransport transport(wire);
    Reader reader;
    std::string written, decoded;
    uint32_t n = 0;
    for (int b = 0; b < c.batches; b++) {
        for (int w = 0; w < c.writes_per_batch; w++) {
            // A length word written apart from its body, as Thrift does.
            std::string body = event_text(n, c.write_size + (n % 7) * 13);
            n++;
            uint32_t length = static_cast<uint32_t>(body.size());
            transport.write(reinterpret_cast<const uint8_t *>(&length), sizeof length);
            transport.write(reinterpret_cast<const uint8_t *>(body.data()), static_cast<uint32_t>(body.size()));
            written.append(reinterpret_cast<const char *>(&length), sizeof length);
            written += body;
        }
        transport.flush();
        // Only the new wire bytes are fed. Sizes are compared first so a mismatch reports briefly
        // before the full comparison.
        decoded += reader.decode(wire->getBufferAsString());
        ASSERT_EQ(written.size(), decoded.size()) << "after batch " << b;
        ASSERT_TRUE(written == decoded) << "after batch " << b;
    }
    std::string bytes = wire->getBufferAsString();
    EXPECT_EQ("\x78\x01", bytes.substr(0, 2)) << "the header zlib writes for the fastest level";
    EXPECT_EQ(c.restarts, transport.restarts() > 0) << transport.restarts();
    // The compressed wire must be under half the bytes written.
    EXPECT_LT(bytes.size(), written.size() / 2) << "the dictionary still finds the repeated keys";
}

INSTANTIATE_TEST_SUITE_P(Batches, DeflateTransport,
                         ::testing::Values(BatchCase{"OneSmallBatch", 1, 3, 300, false},
                                           BatchCase{"ManySmallBatches", 400, 2, 350, true},
                                           BatchCase{"OneLargeBatch", 1, 1000, 400, true},
                                           BatchCase{"WritesLargerThanTheStagingBuffer", 3, 2,
                                                     VornDeflateTransport::kStaging * 3 + 17, true},
                                           BatchCase{"WritesSpanningARestartMidBatch", 6, 40, 1000, true}),
                         [](const ::testing::TestParamInfo<BatchCase> &info) { return info.param.name; });

TEST(DeflateTransportFlush, AFlushWithNothingWrittenSendsNothingNew) {
    auto wire = std::make_shared<TMemoryBuffer>();
    VornDeflateTransport transport(wire);
    std::string body = event_text(1, 200);
    transport.write(reinterpret_cast<const uint8_t *>(body.data()), static_cast<uint32_t>(body.size()));
    transport.flush();
    size_t after_batch = wire->getBufferAsString().size();
    // A second flush with nothing new must add no bytes, and the whole wire still decodes to
    // exactly the one body.
    transport.flush();
    EXPECT_EQ(after_batch, wire->getBufferAsString().size());
    Reader reader;
    EXPECT_EQ(body, reader.decode(wire->getBufferAsString()));
}

}  // namespace
