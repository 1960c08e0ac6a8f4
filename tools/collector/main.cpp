// corvatide-collector: a local collector for people and tests. It speaks the
// collector service over TLS + zlib + binary protocol on 127.0.0.1 only,
// stores what it receives as JSON lines and serves sampling settings.
#include <pthread.h>
#include <sys/stat.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TZlibTransport.h>

#include "collector_handler.h"
#include "config.h"
#include "otlp_exporter.h"

using namespace apache::thrift;
using corvatide::collector::AnswerRule;
using corvatide::collector::CollectorHandler;
using corvatide::collector::HandlerOptions;

namespace {

const char kUsage[] =
    "usage: corvatide-collector --out DIR --cert FILE --key FILE [--port N] [--port-file FILE]\n"
    "                           [--settings FILE] [--script FILE] [--control FILE] [--api-key KEY]\n"
    "                           [--otlp-endpoint URL] [--otlp-protocol http/protobuf|http/json]\n"
    "                           [--otlp-span-timeout SECONDS] [--otlp-queue-size SPANS]\n"
    "Listens on 127.0.0.1 only (port 0, the default, picks a free port). See tools/collector/README.md.\n";

// Tells where we listen once the socket is bound: tests start us on port 0.
class AnnounceListening : public server::TServerEventHandler {
  public:
    // Keeps the server socket so preServe can ask it which port was actually bound.
    AnnounceListening(std::shared_ptr<transport::TServerSocket> socket, std::string port_file)
        : socket_(std::move(socket)), port_file_(std::move(port_file)) {}
    // Runs once the server is listening, so getPort returns the real port even when port 0 was
    // asked for.
    void preServe() override {
        int port = socket_->getPort();
        if (!port_file_.empty()) {
            // Written under a temporary name and renamed, so a reader polling port_file never sees
            // a half-written number.
            std::string tmp = port_file_ + ".tmp";
            std::ofstream(tmp) << port << "\n";
            std::rename(tmp.c_str(), port_file_.c_str());
        }
        std::printf("corvatide-collector listening on 127.0.0.1:%d\n", port);
        // Flushed at once so a process reading stdout through a pipe sees the line without waiting
        // for the buffer to fill.
        std::fflush(stdout);
    }

  private:
    std::shared_ptr<transport::TServerSocket> socket_;
    std::string port_file_;
};

// A whole number from 0 to `max`, or -1.
long parse_number(const std::string &text, long max) {
    char *end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    // Empty, negative, too large or trailing-text input all give -1, so callers need one check.
    return text.empty() || *end != '\0' || n < 0 || n > max ? -1 : n;
}

// Clients that leave without a TLS close-notify are normal here.
void quiet_thrift_output(const char *message) {
    // 14 is the length of the "SSL_shutdown: " prefix; every other Thrift message goes to stderr.
    if (std::strncmp(message, "SSL_shutdown: ", 14) == 0) return;
    std::fprintf(stderr, "corvatide-collector: thrift: %s\n", message);
}

}  // namespace

int main(int argc, char **argv) {
    HandlerOptions options;
    std::string cert, key, port_text = "0", port_file, script, otlp_endpoint, otlp_protocol, otlp_span_timeout,
                           otlp_queue;
    const struct {
        const char *name;
        std::string *value;
    } flags[] = {{"--out", &options.out_dir},
                 {"--cert", &cert},
                 {"--key", &key},
                 {"--port", &port_text},
                 {"--port-file", &port_file},
                 {"--settings", &options.settings_path},
                 {"--script", &script},
                 {"--control", &options.control_path},
                 {"--api-key", &options.api_key},
                 {"--otlp-endpoint", &otlp_endpoint},
                 {"--otlp-protocol", &otlp_protocol},
                 {"--otlp-span-timeout", &otlp_span_timeout},
                 {"--otlp-queue-size", &otlp_queue}};
    // Every option takes the next argument as its value; an option given twice keeps the last
    // value.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::string *target = nullptr;
        for (const auto &flag : flags) {
            if (arg == flag.name) target = flag.value;
        }
        // An unknown option, and a known one with no value after it, both print the usage and exit
        // with 2.
        if (target == nullptr || i + 1 >= argc) {
            std::fprintf(stderr, "corvatide-collector: %s %s\n%s", target ? "missing a value for" : "unknown option",
                         arg.c_str(), kUsage);
            return 2;
        }
        *target = argv[++i];
    }
    // A bad port gives -1, which the check below turns into the usage error.
    const int port = static_cast<int>(parse_number(port_text, 65535));
    if (options.out_dir.empty() || cert.empty() || key.empty() || port < 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    std::string error;
    // Defaults are loaded first and a settings file replaces them entirely; a file with no
    // "[setting]" leaves the list empty.
    options.settings = corvatide::collector::default_settings();
    if (!options.settings_path.empty() &&
        !corvatide::collector::load_settings_file(options.settings_path, options.settings, error)) {
        std::fprintf(stderr, "corvatide-collector: %s\n", error.c_str());
        return 2;
    }
    if (!script.empty()) {
        std::ifstream in(script);
        bool clear = false;
        if (!in) error = script + ": " + std::strerror(errno);
        // A failed open sets its own message and skips parsing; the script starts with no earlier
        // rules, so `clear` changes nothing here.
        if (!in || !corvatide::collector::parse_answer_rules(in, options.rules, clear, error)) {
            std::fprintf(stderr, "corvatide-collector: %s: %s\n", script.c_str(), error.c_str());
            return 2;
        }
    }
    namespace otlp = corvatide::collector::otlp;
    otlp::ExporterConfig otlp_config;
    bool otlp_enabled = false;
    // configure gets a getenv lookup as well as the two flag values, and reports through
    // otlp_enabled whether the exporter is built.
    if (!otlp::configure(
            otlp_endpoint, otlp_protocol, [](const char *name) { return std::getenv(name); }, otlp_config, otlp_enabled,
            error)) {
        std::fprintf(stderr, "corvatide-collector: %s\n", error.c_str());
        return 2;
    }
    if (!otlp_span_timeout.empty()) {
        char *end = nullptr;
        const double seconds = std::strtod(otlp_span_timeout.c_str(), &end);
        // !(seconds > 0) also refuses NaN; 2.5 becomes 2500000000 ns.
        if (*end != '\0' || !(seconds > 0)) {
            std::fprintf(stderr, "corvatide-collector: --otlp-span-timeout wants a number of seconds\n%s", kUsage);
            return 2;
        }
        otlp_config.assembler.task_timeout_ns = static_cast<uint64_t>(seconds * 1e9);
    }
    if (!otlp_queue.empty()) {
        const long spans = parse_number(otlp_queue, 1000000);
        // spans <= 0 catches both 0 and the -1 that parse_number gives for bad text.
        if (spans <= 0) {
            std::fprintf(stderr, "corvatide-collector: --otlp-queue-size wants a number from 1 to 1000000\n%s", kUsage);
            return 2;
        }
        otlp_config.span_queue = static_cast<size_t>(spans);
    }
    // The result is not checked, so an existing directory passes; a directory that cannot be used
    // shows up when the handler fails to open its files and throws.
    mkdir(options.out_dir.c_str(), 0755);
    otlp_config.out_dir = options.out_dir;

    // A client that vanishes must not kill us through a write; stop signals
    // are taken by one thread so that the server can wind down.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked before any thread exists, so every server thread inherits the mask and SIGINT or
    // SIGTERM only reach the sigwait in the stopper thread.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    GlobalOutput.setOutputFunction(quiet_thrift_output);

    std::unique_ptr<otlp::Exporter> exporter;
    try {
        if (otlp_enabled) {
            exporter = std::make_unique<otlp::Exporter>(otlp_config);
            exporter->start();
            // The raw pointer stays valid because exporter is declared outside the try block and
            // outlives the handler, which is destroyed when the block ends.
            otlp::Exporter *sink = exporter.get();
            options.trace_event_sink = [sink](const std::string &document) { sink->accept(document); };
        }
        // options is moved only after trace_event_sink is set; in the other order the handler
        // would get no sink.
        auto handler = std::make_shared<CollectorHandler>(std::move(options));
        auto tls = std::make_shared<transport::TSSLSocketFactory>(transport::SSLTLS);
        // Server mode with the given certificate and key; anything thrown while building the
        // server lands in the catch below and exits with 1.
        tls->server(true);
        tls->loadCertificate(cert.c_str());
        tls->loadPrivateKey(key.c_str());
        auto socket = std::make_shared<transport::TSSLServerSocket>("127.0.0.1", port, tls);
        // One thread per connection; each connection's bytes pass through TLS, then zlib, then the
        // binary protocol.
        server::TThreadedServer server(std::make_shared<corvatide::collector::wire::CollectorProcessor>(handler),
                                       socket, std::make_shared<transport::TZlibTransportFactory>(),
                                       std::make_shared<protocol::TBinaryProtocolFactory>());
        server.setServerEventHandler(std::make_shared<AnnounceListening>(socket, port_file));

        std::thread stopper([&server, stop_signals] {
            int signal = 0;
            sigwait(&stop_signals, &signal);
            // stop() makes serve() return on the main thread, which then stops the exporter.
            server.stop();
        });
        // Nothing joins this thread; main goes on to serve() and returns soon after the thread has
        // stopped the server.
        stopper.detach();
        server.serve();
        if (exporter) {
            exporter->stop();
            // The status is printed after stop so it covers every document the exporter accepted.
            std::fprintf(stderr, "corvatide-collector: otlp: %s\n", exporter->status_json().c_str());
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "corvatide-collector: %s\n", e.what());
        return 1;
    }
    return 0;
}
