// TLS sockets to the collector: Thrift's TLS classes with our peer check and
// our way of closing. One factory is shared by the reporter's sender threads;
// each thread creates and uses its own sockets.
#ifndef VORN_REPORTER_SSL_SOCKET_PRIVATE_H
#define VORN_REPORTER_SSL_SOCKET_PRIVATE_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <thrift/transport/TSSLSocket.h>

namespace vorn_tls = apache::thrift::transport;

// Accepts a collector whose certificate names the host we asked for.
// Stateless; VornSSLSocket::authorize consults it during each handshake.
class VornSSLAccessManager : public vorn_tls::AccessManager {
  public:
    ~VornSSLAccessManager() override = default;

    // The peer's address alone proves nothing: always SKIP, so that the
    // certificate's names are examined.
    Decision verify(const sockaddr_storage &sa) noexcept override;
    // `name` is a DNS name or a common name from the certificate; ALLOW when
    // it names `host` (a "*." wildcard stands for exactly one leftmost label,
    // never for an IP address), else SKIP.
    Decision verify(const std::string &host, const char *name, int size) noexcept override;
    // `data` is an IP address entry of the certificate (4 or 16 bytes); ALLOW
    // when it equals the address in `sa`, else SKIP.
    Decision verify(const sockaddr_storage &sa, const char *data, int size) noexcept override;
};

// The descriptor of a connection's open socket, for another thread that must
// end a call blocked on it (a read that waits for a collector that stopped
// answering). The socket publishes its descriptor once TCP is connected and
// withdraws it before closing, both under the mutex: cut() therefore never
// shuts down a number the socket has already closed (it may name another
// file by then). Shared by the connection and its current socket.
class VornSocketCut {
  public:
    // Socket's thread: the connected descriptor, or -1 before it is closed.
    // A descriptor published after cut() is shut down at once.
    void publish(int fd);
    // Any thread: shuts down the published descriptor both ways (a blocked
    // read or write returns at once) and every one published later.
    void cut();
    bool isCut();
    // Whether the collector has sent anything during the connect under way:
    // one that accepts and stays silent is stalled, one whose handshake is
    // moving is only slow (far away) and worth the whole flush bound.
    // Socket's thread sets it; any thread reads it; a new attempt clears it.
    void noteHeard() { heard_.store(true, std::memory_order_relaxed); }
    bool heard() const { return heard_.load(std::memory_order_relaxed); }
    void clearHeard() { heard_.store(false, std::memory_order_relaxed); }

  private:
    std::mutex mutex_;
    int fd_ = -1;       // under mutex_
    bool cut_ = false;  // under mutex_
    std::atomic<bool> heard_{false};
};

// The session of the last handshake with the collector, offered again when a
// socket connects to the same host and port: a resumed handshake skips the
// key exchange and the certificate chain, which is most of a connection's
// cost. Shared by a factory's sockets, and inherited with the factory by a
// forked child (a php-fpm worker resumes what its master negotiated). Only a
// session whose full handshake passed verification and the name check is
// kept. Called by the sender threads inside fork-guard sections only, so a
// fork never copies the mutex held.
class VornTlsSessionCache {
  public:
    VornTlsSessionCache() = default;
    ~VornTlsSessionCache();
    VornTlsSessionCache(const VornTlsSessionCache &) = delete;
    VornTlsSessionCache &operator=(const VornTlsSessionCache &) = delete;

    // Offers what is kept for `peer` ("host:port") to `ssl` before its
    // handshake; true when a session was offered.
    bool offer(SSL *ssl, const std::string &peer);
    // Keeps the session of `ssl`'s finished, authorised handshake.
    void keep(SSL *ssl, const std::string &peer);
    // A handshake that was offered the session failed: the next one is full.
    void forget(const std::string &peer);

  private:
    std::mutex mutex_;
    std::string peer_;                // under mutex_
    SSL_SESSION *session_ = nullptr;  // under mutex_
};

class VornTlsSetup;

// Shakes hands when opened, checks the peer's name after the handshake and
// closes with a single TLS shutdown (no wait for the peer's close notify).
// Opening holds the fork guard (reporter/fork_guard_private.h) only around
// what takes C library or OpenSSL locks: the name look-up and each step of
// the handshake, never while waiting for the network, so that a collector
// that accepts and never answers does not make the host's fork() wait.
class VornSSLSocket : public vorn_tls::TSSLSocket {
  public:
    // A client of `host`:`port` whose TLS context, access manager and kept
    // sessions come from `tls`'s factory once TCP is connected: a collector
    // that refuses the connection, or cannot be reached, is known without
    // waiting for the TLS set-up.
    VornSSLSocket(std::shared_ptr<VornTlsSetup> tls, const std::string &host, int port);
    ~VornSSLSocket() override;

    // TCP connect and TLS handshake: a refused server fails here, and an
    // opened socket is ready for use.
    void open() override;
    void close() override;
    // Publishes the descriptor to `cut` while the socket is open.
    void cutBy(std::shared_ptr<VornSocketCut> cut) { cut_ = std::move(cut); }
    // Whether the last handshake resumed a kept session.
    bool resumed() const { return resumed_; }

  protected:
    // Chain verified and certificate present (as Thrift checks), then the
    // access manager decides on the address, the subject alternative names,
    // and the common name only when the certificate has no such name.
    void authorize() override;

  private:
    friend class VornSSLSocketFactory;  // prepare() gives what the set-up made

    // Resolves the host inside the fork guard, then connects (outside it)
    // to the first address that answers, as Thrift's own open() does.
    void connectTcp();
    // The handshake on a non-blocking descriptor, each step inside the fork
    // guard and each wait for the peer outside it, bounded as Thrift bounds
    // its reads and writes.
    void handshake();

    std::shared_ptr<VornSocketCut> cut_;
    std::shared_ptr<VornTlsSetup> tls_;  // until its factory prepared this socket
    std::shared_ptr<VornTlsSessionCache> sessions_;
    bool resumed_ = false;
};

// The TLS context shared by the reporter's sockets, with what each socket
// gets from it. Thrift's factory owns the context and the TLS library's
// start-up; its createSocket() is not offered (private base): a socket made
// with its context from the start would bypass the deferred set-up, which is
// the one way a VornSSLSocket gets a context (VornTlsSetup, prepare()).
class VornSSLSocketFactory : private vorn_tls::TSSLSocketFactory {
  public:
    // With a VornSSLAccessManager until access() replaces it: no socket of
    // ours is ever prepared without a name check.
    explicit VornSSLSocketFactory(vorn_tls::SSLProtocol protocol);
    ~VornSSLSocketFactory() override;

    using vorn_tls::TSSLSocketFactory::authenticate;
    void access(std::shared_ptr<vorn_tls::AccessManager> manager) override;
    // Adds every certificate and revocation list of the PEM `text` to the
    // trusted store, as OpenSSL loads a trusted file; throws TSSLException
    // when a block cannot be parsed or the text holds none.
    void trust(const std::string &text);
    // Gives `socket` this factory's context, access manager and kept
    // sessions. Any sender thread: reads only what the set-up wrote.
    void prepare(VornSSLSocket &socket);

    // The TLS context the sockets share (for the trusted store).
    SSL_CTX *context() { return ctx_->get(); }
    VornTlsSessionCache &sessions() { return *sessions_; }
    // What the last connect through this factory showed: true when the
    // collector did not answer it (refused, unreachable, no handshake). A
    // forked child inherits it with the factory. Sender threads.
    void lastConnectFailed(bool failed) { last_connect_failed_ = failed; }
    bool lastConnectFailed() const { return last_connect_failed_.load(); }

  private:
    std::shared_ptr<vorn_tls::AccessManager> access_;
    std::shared_ptr<VornTlsSessionCache> sessions_ = std::make_shared<VornTlsSessionCache>();
    std::atomic<bool> last_connect_failed_{false};
};

// Which certificates the factory trusts.
enum class VornTrustSource {
    None,         // set-up failed before the choice
    TrustedFile,  // the trusted-certificates file
    SystemStore,  // no usable file (missing, or not safe to trust): OpenSSL's default CA locations
};

// Results of vorn_ssl_factory_setup; the reporter's initialisation passes
// the failures on as its own result.
enum {
    VORN_SSL_SETUP_OK = 0,
    VORN_SSL_SETUP_AUTHENTICATION_FAILED = 8,  // server authentication could not be required
    VORN_SSL_SETUP_TRUSTED_FILE_FAILED = 9,    // the trusted file opened but yields no usable certificate
};

// The largest trusted-certificates file read; a full system bundle is about
// 220 KB.
constexpr size_t kVornTrustedFileMaxSize = 4 * 1024 * 1024;

// What the factory is to trust, as chosen from the configuration before the
// TLS library is touched.
struct VornTrustChoice {
    VornTrustSource source = VornTrustSource::None;
    std::string configured;  // the trusted path as configured, for messages
    // TrustedFile: the file's bytes as read for the checks. The factory
    // trusts these, not what the file holds when it is built: a file
    // replaced in between (after the ownership and size checks approved it)
    // changes nothing until the next initialisation.
    std::string text;
};

// The cheap half of vorn_ssl_factory_setup, on the calling thread: which
// certificates to trust, warning about an unsafe file. A safe file with no
// certificate block at all fails here with VORN_SSL_SETUP_TRUSTED_FILE_FAILED;
// a block OpenSSL cannot parse fails only in vorn_ssl_factory_build.
int vorn_ssl_trust_choose(const std::string &trusted_path, VornTrustChoice &choice);
// The costly half: the TLS library's first use, the context and its trusted
// store (milliseconds of CPU). On failure `factory` is left empty.
int vorn_ssl_factory_build(const VornTrustChoice &choice, std::shared_ptr<VornSSLSocketFactory> &factory);

// Builds the collector's socket factory: TLS 1.2 client, server
// authentication required, trusting the certificates of `trusted_path` when
// that file is safe to trust (vorn_safe_file_open_read: a regular file that
// only root or our user can change, at most kVornTrustedFileMaxSize bytes),
// else the system's default CA store, with a warning naming the file and the
// rule it broke unless it is simply missing. Also routes Thrift's
// own diagnostics into our log. On failure `factory` is left empty.
int vorn_ssl_factory_setup(const std::string &trusted_path, std::shared_ptr<VornSSLSocketFactory> &factory,
                           VornTrustSource *source = nullptr);

// The collector's socket factory, built when a sender first needs it: once
// TCP reached the collector. The TLS library's first use and the context
// cost milliseconds of CPU that a host's thread (a CLI run's start-up)
// should not wait for, and that a process whose collector is down or cannot
// be named never needs. The sender that builds it holds the fork guard
// throughout, so fork() waits for it to end (it never waits for the network)
// and a child never inherits a half-built context or its locks.
class VornTlsSetup {
  public:
    VornTlsSetup() = default;
    VornTlsSetup(const VornTlsSetup &) = delete;
    VornTlsSetup &operator=(const VornTlsSetup &) = delete;

    // Already ended with `factory` (null: the set-up failed).
    static std::shared_ptr<VornTlsSetup> finished(std::shared_ptr<VornSSLSocketFactory> factory);
    // Builds what `choice` says at the first wait().
    static std::shared_ptr<VornTlsSetup> deferred(VornTrustChoice choice);

    // Sender threads: builds the factory, or waits for the thread building
    // it; the factory, or null when the set-up failed.
    std::shared_ptr<VornSSLSocketFactory> wait();
    // Any thread, never waits and takes no lock (a forked child may call it
    // whatever its parent's threads were doing): the factory once the set-up
    // has ended, else null.
    VornSSLSocketFactory *peek() const { return ended_.load(std::memory_order_acquire) ? factory_.get() : nullptr; }
    bool ended() const { return ended_.load(std::memory_order_acquire); }

  private:
    void end(std::shared_ptr<VornSSLSocketFactory> factory);

    VornTrustChoice choice_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool building_ = false;  // under mutex_
    // Written once, before ended_ is set; read by anyone who saw ended_.
    std::shared_ptr<VornSSLSocketFactory> factory_;
    std::atomic<bool> ended_{false};
};

// The cheap checks of vorn_ssl_factory_setup now (their failures are its
// results), the rest when a socket first needs it (VornTlsSetup).
int vorn_ssl_setup_deferred(const std::string &trusted_path, std::shared_ptr<VornTlsSetup> &setup);

// vorn_ssl_setup_deferred, for the reporter of this process. In a
// forked child whose parent set up a factory for the same `trusted_path`
// here, the child takes that factory over (its TLS context with the trust
// already loaded, and the kept session) instead of building its own. A
// context is usable after fork because no thread holds its locks then (the
// fork guard). Host thread.
int vorn_ssl_factory_for_process(const std::string &trusted_path, std::shared_ptr<VornTlsSetup> &setup);

// Logs Thrift's diagnostic messages as "Thrift internal message: %s".
void vorn_ssl_thrift_output(const char *message);

#endif
