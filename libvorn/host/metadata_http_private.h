/* The one HTTP request the agent makes on its own: a GET to the cloud
 * instance-metadata endpoint, with an open time-out and a read time-out.
 * A handful of lines over a socket serve it; no HTTP library needed. */
#ifndef VORN_REPORTER_METADATA_HTTP_PRIVATE_H
#define VORN_REPORTER_METADATA_HTTP_PRIVATE_H

#include <cstdint>
#include <string>
#include <vector>

namespace corvatide {

struct HttpGetResult {
    /* Connected, request sent and a 2xx status with its headers received,
     * all within the open time-out. */
    bool opened = false;
    /* The body's lines without their '\n'; a last line without one counts too. */
    std::vector<std::string> lines;
};

/* GET http://<ipv4>:<port><path> (HTTP/1.0, so the body is never chunked).
 * The open time-out bounds connecting, sending and the response headers;
 * after that each read of the body waits at most read_timeout_ms, and the
 * body ends at the first read that times out, at the end of the stream or
 * after kMaxMetadataBody bytes. */
HttpGetResult httpGetLines(const std::string &ipv4, uint16_t port, const std::string &path, int open_timeout_ms,
                           int read_timeout_ms);

/* Instance ids and zones are a few dozen bytes; anything longer is not one. */
constexpr size_t kMaxMetadataBody = 4096;

}  // namespace corvatide

#endif
