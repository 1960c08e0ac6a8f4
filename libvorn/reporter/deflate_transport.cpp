#include "reporter/deflate_transport_private.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

using apache::thrift::transport::TTransport;
using apache::thrift::transport::TZlibTransportException;

namespace {

constexpr int kLevel = Z_BEST_SPEED;
// The fastest level's search, retuned for events (deflateTune; a restart's
// reset puts the level's own values back, so they are set again there).
// Strings inside a match are never entered in the hash (an insert length
// of 2, below the shortest match): an event's repeats are whole keys and
// ids, and entering their insides cost more than the few matches it found.
// A longer "nice" length lets a match run through the next key instead of
// stopping at 8 bytes: fewer, longer matches, which zlib codes faster than
// the symbols it saves and which make the stream smaller.
constexpr int kGoodLength = 4;  // unused by the fastest level's search
constexpr int kInsertLength = 2;
constexpr int kNiceLength = 32;
constexpr int kChainLength = 4;
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;
// What zlib starts a stream of this level and window with (RFC 1950:
// deflate with a 32 KB window, "fastest" compression, no dictionary).
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};
// Compressed bytes gathered before they go to the socket: one TLS record per
// batch in the common case.
constexpr int kOutputBuffer = 64 * 1024;

void check(int rv, const z_stream *stream) {
    if (rv != Z_OK) throw TZlibTransportException(rv, stream->msg);
}

}  // namespace

VornDeflateTransport::VornDeflateTransport(std::shared_ptr<TTransport> socket)
    : TZlibTransport(std::move(socket), DEFAULT_URBUF_SIZE, DEFAULT_CRBUF_SIZE, MIN_DIRECT_DEFLATE_SIZE, kOutputBuffer,
                     kLevel),
      staged_(new uint8_t[kStaging]) {
    // Thrift set up a zlib-wrapped stream; ours is raw, with the header
    // written below.
    deflateEnd(wstream_);
    check(deflateInit2(wstream_, kLevel, Z_DEFLATED, -kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY), wstream_);
    tune();
    std::memcpy(cwbuf_, kZlibHeader, sizeof kZlibHeader);
    wstream_->next_out = cwbuf_ + sizeof kZlibHeader;
    wstream_->avail_out = cwbuf_size_ - sizeof kZlibHeader;
}

void VornDeflateTransport::write(const uint8_t *buf, uint32_t len) {
    while (len > 0) {
        if (staged_size_ == kStaging) deflateStaged(Z_NO_FLUSH);
        size_t n = std::min<size_t>(len, kStaging - staged_size_);
        std::memcpy(staged_.get() + staged_size_, buf, n);
        staged_size_ += n;
        buf += n;
        len -= static_cast<uint32_t>(n);
    }
}

void VornDeflateTransport::flush() {
    deflateStaged(Z_SYNC_FLUSH);
    sendOutput();
    transport_->flush();
}

void VornDeflateTransport::deflateStaged(int flush) {
    if (fed_ + staged_size_ > kRestartAt) restart();
    feed(staged_.get(), staged_size_, flush);
    staged_size_ = 0;
}

void VornDeflateTransport::feed(const uint8_t *data, size_t size, int flush) {
    wstream_->next_in = const_cast<uint8_t *>(data);
    wstream_->avail_in = static_cast<uInt>(size);
    while (true) {
        if (wstream_->avail_out == 0) sendOutput();
        int rv = deflate(wstream_, flush);
        // No progress possible (nothing new to flush) is not an error.
        if (rv != Z_BUF_ERROR) check(rv, wstream_);
        // A flush is complete once zlib leaves output space unused.
        if (wstream_->avail_in == 0 && (flush == Z_NO_FLUSH || wstream_->avail_out != 0)) break;
    }
    fed_ += size;
    synced_ = flush == Z_SYNC_FLUSH || (synced_ && size == 0);

    if (size >= kDictionary) {
        std::memcpy(recent_, data + size - kDictionary, kDictionary);
        recent_size_ = kDictionary;
    } else if (size > 0) {
        size_t keep = std::min(recent_size_, kDictionary - size);
        std::memmove(recent_, recent_ + recent_size_ - keep, keep);
        std::memcpy(recent_ + keep, data, size);
        recent_size_ = keep + size;
    }
}

void VornDeflateTransport::restart() {
    // zlib forgets its bit buffer on reset: the output must end on a byte
    // boundary with everything emitted, which a sync flush guarantees.
    if (!synced_) feed(nullptr, 0, Z_SYNC_FLUSH);
    check(deflateReset(wstream_), wstream_);
    tune();
    check(deflateSetDictionary(wstream_, recent_, static_cast<uInt>(recent_size_)), wstream_);
    fed_ = recent_size_;
    restarts_++;
}

void VornDeflateTransport::tune() {
    check(deflateTune(wstream_, kGoodLength, kInsertLength, kNiceLength, kChainLength), wstream_);
}

void VornDeflateTransport::sendOutput() {
    size_t n = cwbuf_size_ - wstream_->avail_out;
    if (n > 0) transport_->write(cwbuf_, static_cast<uint32_t>(n));
    wstream_->next_out = cwbuf_;
    wstream_->avail_out = cwbuf_size_;
}
