// The compressed stream of a collector connection: what the sender threads
// write goes out as one zlib stream that is never finished; answers are read
// as Thrift's zlib transport reads them.
#ifndef VORN_REPORTER_DEFLATE_TRANSPORT_PRIVATE_H
#define VORN_REPORTER_DEFLATE_TRANSPORT_PRIVATE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include <thrift/transport/TZlibTransport.h>

// Every call is made by the one sender thread that owns the connection.
//
// Writes are gathered and handed to zlib a buffer at a time (Thrift writes
// each event as a length and a body, two deflate calls of their own
// otherwise); a flush ends the batch with a sync flush, so that the
// collector can decode all of it while the dictionary is kept for the next
// batch. The fastest level: events are mostly the keys and ids of the
// events before them.
//
// Left to itself zlib slides its window every 32 KB of input, renumbering
// both of its hash tables, which costs more than compressing the events.
// Instead the compressor is restarted before it would slide, primed with the
// last kDictionary bytes it was given: the collector holds those as the end
// of what it decoded, so the next matches still reach them and the stream
// stays one valid zlib stream. Restarting is only possible for a raw
// deflate stream, so the zlib header is written here, the same two bytes
// zlib writes for this level; its checksum trailer would only follow a
// finished stream, and this one is never finished, so no checksum is kept.
class VornDeflateTransport : public apache::thrift::transport::TZlibTransport {
  public:
    explicit VornDeflateTransport(std::shared_ptr<apache::thrift::transport::TTransport> socket);

    // Thrift's protocols write through write_virt; write hides the base
    // class's own, which would bypass the staging buffer.
    void write(const uint8_t *buf, uint32_t len);
    void write_virt(const uint8_t *buf, uint32_t len) override { write(buf, len); }
    // Sends what was written as one piece the collector can decode at once.
    void flush() override;
    // The stream is never finished: with no checksum kept, the trailer
    // Thrift's finish() writes would be wrong.
    void finish() = delete;

    // Restarts so far (for tests).
    uint64_t restarts() const { return restarts_; }

    // Bytes handed to zlib per call. zlib copies each call's input into its
    // window: up to this size libc copies with vector loops, above it with a
    // repeated string move that counts as one instruction per byte. Smaller
    // also lets a restart come closer to where zlib would slide: the
    // compressor restarts less often.
    static constexpr size_t kStaging = 4 * 1024;
    // Bytes of earlier input a restarted compressor may refer to. The
    // events of a request and of the requests just before it are within
    // reach; more makes each restart dearer and saves almost nothing.
    static constexpr size_t kDictionary = 1024;
    // Input since a restart, dictionary included, after which the next
    // buffer goes to a restarted compressor: zlib slides when its position
    // reaches 64 KB less 262 bytes, and a position never exceeds the input.
    static constexpr size_t kRestartAt = 63 * 1024;

  private:
    void deflateStaged(int flush);
    void feed(const uint8_t *data, size_t size, int flush);
    void restart();
    void sendOutput();
    void tune();

    std::unique_ptr<uint8_t[]> staged_;
    size_t staged_size_ = 0;
    uint8_t recent_[kDictionary];  // the last bytes handed to zlib, for the next restart
    size_t recent_size_ = 0;
    size_t fed_ = 0;      // input since the last restart, dictionary included
    bool synced_ = true;  // nothing handed to zlib since the last sync flush
    uint64_t restarts_ = 0;
};

#endif
