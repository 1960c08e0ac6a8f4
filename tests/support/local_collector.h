// The real corvatide-collector started on a free loopback port, for tests
// and benchmarks, and a client over our TLS sockets + zlib + binary protocol.
#ifndef CORVATIDE_TESTS_SUPPORT_LOCAL_COLLECTOR_H
#define CORVATIDE_TESTS_SUPPORT_LOCAL_COLLECTOR_H

#include <sys/types.h>
#include <memory>
#include <string>
#include <vector>

#include <thrift/transport/TTransport.h>

#include "Collector.h"
#include "reporter/ssl_socket_private.h"
#include "temp_dir.h"

namespace wire = ::collector::thrift;

std::string key_path(const std::string &name);  // a file of tests/keys

class LocalCollector {
  public:
    // `extra` are further command-line arguments; `cert` names a key pair
    // in tests/keys. Fails the current test when the server does not come up
    // (a benchmark sees running() false).
    explicit LocalCollector(const std::string &cert = "localhost", std::vector<std::string> extra = {});
    ~LocalCollector();

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running() const { return port_ > 0; }
    std::string out(const std::string &file) const { return out_.file(file); }
    const TempDir &dir() const { return out_; }
    // Waits (up to 5 s) until the output file has at least n lines.
    std::vector<std::string> wait_lines(const std::string &file, size_t n) const;

  private:
    TempDir out_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Runs the collector binary to completion (for argument errors); returns the
// exit status, or -1.
int run_collector(std::vector<std::string> args);

struct Client {
    std::shared_ptr<VornTlsSetup> tls;
    std::shared_ptr<apache::thrift::transport::TSSLSocket> socket;
    std::shared_ptr<apache::thrift::transport::TTransport> transport;
    std::shared_ptr<wire::CollectorClient> client;
};

// Builds the stack the reporter uses (TLS set-up from `trusted`, built at
// the connect; socket with the reporter's time-outs, zlib, binary protocol)
// and opens it.
Client connect_client(const std::string &host, int port, const std::string &trusted = key_path("test-ca.pem"));

// A small BSON document {"Label": label, "Spec": spec, "N": n} built by hand.
std::string bson_doc(const std::string &label, const std::string &spec, int32_t n);

#endif
