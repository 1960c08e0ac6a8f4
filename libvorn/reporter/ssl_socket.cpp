// TLS sockets to the collector. Thrift does the handshake and the I/O; we
// decide which peers are accepted, how a connection is closed and which
// certificates are trusted.
#define VORN_LOG_UNIT "reporter/ssl_socket"
#include "vorn/debug.h"

#include "reporter/ssl_socket_private.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <thrift/TOutput.h>

#include "reporter/fork_guard_private.h"
#include "vorn/safe_file.h"

using apache::thrift::GlobalOutput;
using vorn_tls::AccessManager;
using vorn_tls::SSLContext;
using vorn_tls::TSSLException;
using vorn_tls::TSSLSocket;
using vorn_tls::TTransportException;

namespace {

std::string to_hex(const unsigned char *data, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

bool iequal(const char *a, size_t a_len, const char *b, size_t b_len) {
    return a_len == b_len && strncasecmp(a, b, a_len) == 0;
}

// A host given as an IPv4 or IPv6 literal, as an address record; AF_UNSPEC
// for a host name.
sockaddr_storage literal_address(const std::string &host) {
    sockaddr_storage sa{};
    sa.ss_family = AF_UNSPEC;
    auto *in4 = reinterpret_cast<sockaddr_in *>(&sa);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&sa);
    if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
        sa.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        sa.ss_family = AF_INET6;
    }
    return sa;
}

// The OpenSSL error queue as one text, else errno's text, else the code.
std::string ssl_error_text(int code) {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        if (!text.empty()) text += "; ";
        const char *reason = ERR_reason_error_string(e);
        if (reason) {
            text += reason;
        } else {
            char buf[64];
            std::snprintf(buf, sizeof buf, "SSL error # %lu", e);
            text += buf;
        }
    }
    if (text.empty()) text = errno != 0 ? std::strerror(errno) : "error code: " + std::to_string(code);
    return text;
}

// The system's certificate authorities as OpenSSL finds them by default,
// but looked up by subject hash in the certificate directory when a
// handshake needs one: loading the whole bundle file parses every one of
// its certificates in every process that starts a reporter, most of a CLI
// run's start-up. A bundle named by SSL_CERT_FILE is still loaded as asked.
bool use_system_authorities(SSL_CTX *ctx) {
    const char *dir = std::getenv(X509_get_default_cert_dir_env());
    if (!dir || !dir[0]) dir = X509_get_default_cert_dir();
    bool ok = SSL_CTX_load_verify_dir(ctx, dir) == 1;
    const char *file = std::getenv(X509_get_default_cert_file_env());
    if (file && file[0]) ok = SSL_CTX_load_verify_file(ctx, file) == 1 || ok;
    return ok;
}

using Addresses = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The TCP addresses of `host`, of the families this host has an address of
// (else of any family, as Thrift asks). Inside the fork guard: the look-up
// takes the resolver's and the name service's locks.
Addresses tcp_addresses(const std::string &host, int port) {
    addrinfo hints{};
    hints.ai_family = PF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    const std::string service = std::to_string(port);
    addrinfo *found = nullptr;
    int error;
    {
        VornForkGuard fork_guard;
        error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        if (error == EAI_NODATA) {
            hints.ai_flags &= ~AI_ADDRCONFIG;
            error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        }
    }
    if (error != 0) {
        throw TTransportException(TTransportException::NOT_OPEN,
                                  std::string("Could not resolve host for client socket. ") + gai_strerror(error));
    }
    return Addresses(found, freeaddrinfo);
}

}  // namespace

void vorn_ssl_thrift_output(const char *message) {
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "Thrift internal message: %s", message);
}

// ---- VornSSLAccessManager

AccessManager::Decision VornSSLAccessManager::verify(const sockaddr_storage &) noexcept {
    return SKIP;
}

AccessManager::Decision VornSSLAccessManager::verify(const std::string &host, const char *name, int size) noexcept {
    if (host.empty() || name == nullptr || size <= 0) return SKIP;
    size_t len = static_cast<size_t>(size);
    // An embedded NUL would let "good.example\0.evil" pass a C-string compare.
    if (std::memchr(name, 0, len) != nullptr) return SKIP;

    std::string want = host;
    if (want.back() == '.') want.pop_back();
    if (len > 1 && name[len - 1] == '.') len--;
    if (iequal(want.data(), want.size(), name, len)) return ALLOW;

    // "*.example.com": one whole leftmost label, at least two labels after it.
    if (len > 2 && name[0] == '*' && name[1] == '.') {
        const char *suffix = name + 1;  // ".example.com"
        size_t suffix_len = len - 1;
        if (std::memchr(suffix + 1, '.', suffix_len - 1) == nullptr) return SKIP;
        if (literal_address(want).ss_family != AF_UNSPEC) return SKIP;
        size_t dot = want.find('.');
        if (dot == 0 || dot == std::string::npos) return SKIP;
        if (iequal(want.data() + dot, want.size() - dot, suffix, suffix_len)) return ALLOW;
    }
    return SKIP;
}

AccessManager::Decision VornSSLAccessManager::verify(const sockaddr_storage &sa, const char *data, int size) noexcept {
    const unsigned char *addr = nullptr;
    size_t addr_len = 0;
    if (sa.ss_family == AF_INET) {
        addr = reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in *>(&sa)->sin_addr);
        addr_len = sizeof(in_addr);
    } else if (sa.ss_family == AF_INET6) {
        addr = reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in6 *>(&sa)->sin6_addr);
        addr_len = sizeof(in6_addr);
    }
    if (data != nullptr && size >= 0 && static_cast<size_t>(size) == addr_len && addr_len != 0 &&
        std::memcmp(addr, data, addr_len) == 0) {
        return ALLOW;
    }
    if (data != nullptr && size > 0) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH,
                 "VornSSLAccessManager::verify: failed to match addr '%s' with '%s' of size=%d",
                 to_hex(addr, addr_len).c_str(),
                 to_hex(reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(size)).c_str(), size);
    }
    return SKIP;
}

// ---- VornSSLSocket

VornSSLSocket::VornSSLSocket(std::shared_ptr<VornTlsSetup> tls, const std::string &host, int port)
    : TSSLSocket(nullptr, host, port), tls_(std::move(tls)) {}

VornSSLSocket::~VornSSLSocket() {
    try {
        close();
    } catch (...) {
        // A destructor must not throw; the descriptor is closed by TSocket's.
    }
}

void VornSocketCut::publish(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
    if (cut_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void VornSocketCut::cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool VornSocketCut::isCut() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cut_;
}

void VornSSLSocket::open() {
    if (isOpen() || server()) {
        TSSLSocket::open();  // refuses
        return;
    }
    if (!tls_ && !ctx_) throw TTransportException(TTransportException::NOT_OPEN, "no TLS set-up");
    connectTcp();
    // From here on the handshake and every call may block in a read.
    if (cut_) cut_->publish(socket_);
    try {
        if (tls_) {
            std::shared_ptr<VornSSLSocketFactory> factory = tls_->wait();
            if (!factory) throw TTransportException(TTransportException::NOT_OPEN, "the TLS set-up failed");
            factory->prepare(*this);
            tls_.reset();  // a reopened socket keeps what it was given
        }
        handshake();
    } catch (...) {
        close();
        throw;
    }
}

// Not Thrift's TSocket::open(): it looks the name up and connects in one
// call, so its look-up could only be put inside the fork guard together with
// the connects, and fork() would then wait (up to the guard's bound) for a
// collector that drops our connection. The look-up is ours; each address is
// tried by Thrift's openConnection (the connect with its time-out), in the
// order Thrift tries them.
void VornSSLSocket::connectTcp() {
    if (port_ < 0 || port_ > 0xFFFF)
        throw TTransportException(TTransportException::BAD_ARGS, "Specified port is invalid");
    const Addresses addresses = tcp_addresses(host_, port_);
    for (addrinfo *at = addresses.get(); at != nullptr; at = at->ai_next) {
        try {
            openConnection(at);
            return;
        } catch (const TTransportException &) {
            TSocket::close();
            if (at->ai_next == nullptr) throw;  // the last address's failure is the one reported
        }
    }
}

void VornSSLSocket::handshake() {
    const std::string peer = host_ + ":" + std::to_string(port_);
    bool offered = false;
    {
        VornForkGuard fork_guard;
        initializeHandshakeParams();
        SSL_set_tlsext_host_name(ssl_, host_.c_str());
        if (sessions_) offered = sessions_->offer(ssl_, peer);
    }
    const int flags = fcntl(socket_, F_GETFL, 0);
    if (flags < 0 || fcntl(socket_, F_SETFL, flags | O_NONBLOCK) < 0)
        throw TTransportException(TTransportException::NOT_OPEN, "fcntl(O_NONBLOCK) failed", errno);
    try {
        while (true) {
            int rc, error;
            {
                VornForkGuard fork_guard;
                errno = 0;
                rc = SSL_connect(ssl_);
                error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
            }
            if (rc == 1) break;
            if (cut_ && !cut_->heard() && BIO_number_read(SSL_get_rbio(ssl_)) > 0) cut_->noteHeard();
            const bool want_read = error == SSL_ERROR_WANT_READ;
            if (!want_read && error != SSL_ERROR_WANT_WRITE &&
                !(error == SSL_ERROR_SYSCALL && (errno == EINTR || errno == EAGAIN))) {
                throw vorn_tls::TSSLException("SSL_connect: " + ssl_error_text(error));
            }
            pollfd wait{socket_, static_cast<short>(want_read ? POLLIN : POLLOUT), 0};
            const int bound = want_read ? recvTimeout_ : sendTimeout_;
            int ready = ::poll(&wait, 1, bound > 0 ? bound : -1);
            if (ready == 0) throw TTransportException(TTransportException::TIMED_OUT, "SSL_connect: timed out");
            if (ready < 0 && errno != EINTR) throw TTransportException(TTransportException::UNKNOWN, "poll", errno);
        }
        if (fcntl(socket_, F_SETFL, flags) < 0)
            throw TTransportException(TTransportException::NOT_OPEN, "fcntl(flags) failed", errno);
        // The handshake is done: Thrift's own step now only authorises the
        // peer (authorize below) and records that it need not shake hands.
        VornForkGuard fork_guard;
        initializeHandshake();
        resumed_ = SSL_session_reused(ssl_) == 1;
        if (sessions_) sessions_->keep(ssl_, peer);
    } catch (...) {
        if (offered) {
            VornForkGuard fork_guard;
            sessions_->forget(peer);
        }
        throw;
    }
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_MEDIUM, "Handshake with %s done (%s)", peer.c_str(),
             resumed_ ? "session resumed" : "full");
}

void VornSSLSocket::close() {
    if (cut_) cut_->publish(-1);
    if (ssl_ != nullptr) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_MEDIUM, "Shutting down SSL...");
        errno = 0;
        // A handshake that never finished has nothing to shut down; Thrift's
        // close below reports that case itself.
        int rc = SSL_in_init(ssl_) ? 1 : SSL_shutdown(ssl_);
        if (rc < 0) {
            std::string text = ssl_error_text(SSL_get_error(ssl_, rc));
            GlobalOutput(("SSL_shutdown: " + text).c_str());
        }
        // Mark the shutdown as done both ways: Thrift's close then frees the
        // session (and forgets the handshake) without waiting for the peer.
        SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        TSSLSocket::close();
        ERR_clear_error();
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "Closed SSL connection.");
        return;
    }
    VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_LOW, "Ignoring attempt to close closed SSL connection.");
    TSocket::close();
}

void VornSSLSocket::authorize() {
    if (server() || access_ == nullptr) {
        TSSLSocket::authorize();
        return;
    }
    long rc = SSL_get_verify_result(ssl_);
    if (rc != X509_V_OK) {
        throw TSSLException(std::string("SSL_get_verify_result(), ") + X509_verify_cert_error_string(rc));
    }
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl_), X509_free);
    if (!cert) throw TSSLException("authorize: required certificate not present");

    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (getpeername(socket_, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0) peer.ss_family = AF_UNSPEC;
    AccessManager::Decision decision = access_->verify(peer);
    if (decision != AccessManager::SKIP) {
        if (decision == AccessManager::ALLOW) return;
        throw TSSLException("authorize: access denied based on remote IP");
    }

    // The reference identity is the host we were asked to connect to: an IP
    // literal is matched against IP entries only, a name against DNS entries.
    const std::string host = getHost();
    const sockaddr_storage host_addr = literal_address(host);
    const bool host_is_address = host_addr.ss_family != AF_UNSPEC;
    bool has_san = false;
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    if (names != nullptr) {
        for (int i = 0; decision == AccessManager::SKIP && i < sk_GENERAL_NAME_num(names); i++) {
            const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
            if (name->type != GEN_DNS && name->type != GEN_IPADD) continue;
            has_san = true;
            const char *data = reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.ia5));
            int size = ASN1_STRING_length(name->d.ia5);
            if (name->type == GEN_DNS && !host_is_address) {
                decision = access_->verify(host, data, size);
            } else if (name->type == GEN_IPADD && host_is_address) {
                decision = access_->verify(host_addr, data, size);
            }
        }
        GENERAL_NAMES_free(names);
    }

    // The common name counts only for a host name, and only when the
    // certificate has no alternative names at all.
    X509_NAME *subject = X509_get_subject_name(cert.get());
    for (int last = -1; !has_san && !host_is_address && decision == AccessManager::SKIP && subject != nullptr;) {
        last = X509_NAME_get_index_by_NID(subject, NID_commonName, last);
        if (last < 0) break;
        ASN1_STRING *common = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
        unsigned char *utf8 = nullptr;
        int size = ASN1_STRING_to_UTF8(&utf8, common);
        if (size >= 0) decision = access_->verify(host, reinterpret_cast<const char *>(utf8), size);
        OPENSSL_free(utf8);
    }

    if (decision != AccessManager::ALLOW) {
        throw TSSLException("authorize: the certificate does not name '" + host + "'");
    }
}

// ---- VornTlsSessionCache

VornTlsSessionCache::~VornTlsSessionCache() {
    SSL_SESSION_free(session_);
}

bool VornTlsSessionCache::offer(SSL *ssl, const std::string &peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Never another host's or port's session: it would skip that peer's
    // certificate check.
    if (session_ == nullptr || peer != peer_) return false;
    return SSL_set_session(ssl, session_) == 1;
}

void VornTlsSessionCache::keep(SSL *ssl, const std::string &peer) {
    SSL_SESSION *session = SSL_get1_session(ssl);
    if (session != nullptr && !SSL_SESSION_is_resumable(session)) {
        SSL_SESSION_free(session);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    SSL_SESSION_free(session_);
    session_ = session;
    peer_ = peer;
}

void VornTlsSessionCache::forget(const std::string &peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer != peer_) return;
    SSL_SESSION_free(session_);
    session_ = nullptr;
}

// ---- VornSSLSocketFactory

VornSSLSocketFactory::VornSSLSocketFactory(vorn_tls::SSLProtocol protocol)
    : TSSLSocketFactory(protocol), access_(std::make_shared<VornSSLAccessManager>()) {}

VornSSLSocketFactory::~VornSSLSocketFactory() = default;

void VornSSLSocketFactory::access(std::shared_ptr<AccessManager> manager) {
    access_ = std::move(manager);
}

// Thrift's loadTrustedCertificatesFromBuffer would take the first
// certificate only. This is what OpenSSL does with a trusted file
// (X509_load_cert_crl_file): every certificate and CRL is added, an
// unparsable block fails the whole text, and so does a text with none; an
// add that fails stops there, failing only if nothing was added before it.
void VornSSLSocketFactory::trust(const std::string &text) {
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    char no_passphrase[] = "";
    STACK_OF(X509_INFO) *blocks = in ? PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, no_passphrase) : nullptr;
    if (blocks == nullptr) throw TSSLException("PEM_X509_INFO_read_bio: " + ssl_error_text(0));
    X509_STORE *store = SSL_CTX_get_cert_store(context());
    int added = 0;
    bool failed = false;
    for (int i = 0; !failed && i < sk_X509_INFO_num(blocks); i++) {
        const X509_INFO *block = sk_X509_INFO_value(blocks, i);
        if (block->x509 != nullptr) {
            failed = X509_STORE_add_cert(store, block->x509) != 1;
            added += !failed;
        }
        if (!failed && block->crl != nullptr) {
            failed = X509_STORE_add_crl(store, block->crl) != 1;
            added += !failed;
        }
    }
    sk_X509_INFO_pop_free(blocks, X509_INFO_free);
    if (added == 0) {
        throw TSSLException(failed ? "X509_STORE_add_cert: " + ssl_error_text(0)
                                   : std::string("no certificate or CRL in the trusted text"));
    }
    ERR_clear_error();
}

void VornSSLSocketFactory::prepare(VornSSLSocket &socket) {
    socket.ctx_ = ctx_;
    socket.server(false);
    socket.sessions_ = sessions_;
    socket.access(access_);
}

// ---- set-up

namespace {

// Whether `text` holds a PEM block OpenSSL takes into a trusted store: a
// file without any is refused before the TLS library is touched.
bool has_certificate_block(const std::string &text) {
    static const char *const kinds[] = {"-----BEGIN CERTIFICATE-----", "-----BEGIN TRUSTED CERTIFICATE-----",
                                        "-----BEGIN X509 CERTIFICATE-----", "-----BEGIN X509 CRL-----"};
    for (const char *kind : kinds)
        if (text.find(kind) != std::string::npos) return true;
    return false;
}

}  // namespace

int vorn_ssl_trust_choose(const std::string &trusted_path, VornTrustChoice &choice) {
    choice = VornTrustChoice();
    choice.configured = trusted_path;
    // Whoever can write the trusted file, or a directory above it, chooses
    // the collector we hand the service key to: only a file that root or
    // our own user controls is used (vorn/safe_file.h).
    char reason[VORN_SAFE_FILE_REASON_SIZE];
    int fd = -1;
    int safe = vorn_safe_file_open_read(trusted_path.c_str(), kVornTrustedFileMaxSize, &fd, nullptr, 0, reason,
                                        sizeof(reason));
    if (safe != VORN_SAFE_FILE_OK) {
        if (safe != VORN_SAFE_FILE_MISSING) {
            VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING,
                          "Ignoring trusted certificates file '%s': %s - using the system's certificate authorities",
                          trusted_path.c_str(), reason);
        }
        // Without a trusted file we rely on the system's certificate
        // authorities; a deployment with a private CA ships the file.
        choice.source = VornTrustSource::SystemStore;
        return VORN_SSL_SETUP_OK;
    }
    std::string text;
    char buf[16384];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    const int read_error = n < 0 ? errno : 0;
    ::close(fd);
    if (read_error != 0) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING, "Failed to load trusted certificates file '%s': %s",
                      trusted_path.c_str(), std::strerror(read_error));
        return VORN_SSL_SETUP_TRUSTED_FILE_FAILED;
    }
    if (!has_certificate_block(text)) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING,
                      "Failed to load trusted certificates file '%s': no certificate in it", trusted_path.c_str());
        return VORN_SSL_SETUP_TRUSTED_FILE_FAILED;
    }
    choice.source = VornTrustSource::TrustedFile;
    choice.text = std::move(text);
    return VORN_SSL_SETUP_OK;
}

int vorn_ssl_factory_build(const VornTrustChoice &choice, std::shared_ptr<VornSSLSocketFactory> &factory) {
    factory.reset();
    std::shared_ptr<VornSSLSocketFactory> candidate;
    try {
        candidate = std::make_shared<VornSSLSocketFactory>(vorn_tls::TLSv1_2);
        candidate->authenticate(true);
    } catch (...) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING, "Failed to configure for server authentication.");
        return VORN_SSL_SETUP_AUTHENTICATION_FAILED;
    }

    if (choice.source != VornTrustSource::TrustedFile) {
        if (!use_system_authorities(candidate->context())) {
            VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_HIGH,
                     "addSSLCertificate - could not load the system's trusted certificates");
            ERR_clear_error();
        }
        factory = std::move(candidate);
        return VORN_SSL_SETUP_OK;
    }

    try {
        candidate->trust(choice.text);
    } catch (const apache::thrift::TException &e) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING, "Failed to load trusted certificates file '%s': %s",
                      choice.configured.c_str(), e.what());
        return VORN_SSL_SETUP_TRUSTED_FILE_FAILED;
    } catch (...) {
        VORN_LOG_ONCE(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_WARNING, "Failed to load trusted certificates file at '%s'",
                      choice.configured.c_str());
        return VORN_SSL_SETUP_TRUSTED_FILE_FAILED;
    }
    factory = std::move(candidate);
    return VORN_SSL_SETUP_OK;
}

int vorn_ssl_factory_setup(const std::string &trusted_path, std::shared_ptr<VornSSLSocketFactory> &factory,
                           VornTrustSource *source) {
    factory.reset();
    if (source) *source = VornTrustSource::None;
    GlobalOutput.setOutputFunction(vorn_ssl_thrift_output);
    VornTrustChoice choice;
    int rc = vorn_ssl_trust_choose(trusted_path, choice);
    if (rc == VORN_SSL_SETUP_OK) rc = vorn_ssl_factory_build(choice, factory);
    if (rc == VORN_SSL_SETUP_OK && source) *source = choice.source;
    return rc;
}

// ---- VornTlsSetup

std::shared_ptr<VornTlsSetup> VornTlsSetup::finished(std::shared_ptr<VornSSLSocketFactory> factory) {
    auto setup = std::make_shared<VornTlsSetup>();
    setup->end(std::move(factory));
    return setup;
}

std::shared_ptr<VornTlsSetup> VornTlsSetup::deferred(VornTrustChoice choice) {
    auto setup = std::make_shared<VornTlsSetup>();
    setup->choice_ = std::move(choice);
    return setup;
}

void VornTlsSetup::end(std::shared_ptr<VornSSLSocketFactory> factory) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        factory_ = std::move(factory);
        ended_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
}

std::shared_ptr<VornSSLSocketFactory> VornTlsSetup::wait() {
    if (ended()) return factory_;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!building_ && !ended()) {
        building_ = true;
        lock.unlock();
        // Ended inside the guard too: a child forked after it sees the
        // set-up ended.
        VornForkGuard fork_guard;
        std::shared_ptr<VornSSLSocketFactory> factory;
        vorn_ssl_factory_build(choice_, factory);
        choice_ = VornTrustChoice();  // the trusted text is in the store now (or refused): free its copy
        end(std::move(factory));
        return factory_;
    }
    cv_.wait(lock, [this] { return ended(); });
    return factory_;
}

namespace {

// The set-up a process started last, for its forked children. Host thread.
std::mutex made_mutex;
std::shared_ptr<VornTlsSetup> made_setup;
std::string made_path;
pid_t made_by = 0;

}  // namespace

int vorn_ssl_setup_deferred(const std::string &trusted_path, std::shared_ptr<VornTlsSetup> &setup) {
    GlobalOutput.setOutputFunction(vorn_ssl_thrift_output);
    VornTrustChoice choice;
    int rc = vorn_ssl_trust_choose(trusted_path, choice);
    if (rc != VORN_SSL_SETUP_OK) return rc;
    setup = VornTlsSetup::deferred(std::move(choice));
    return VORN_SSL_SETUP_OK;
}

int vorn_ssl_factory_for_process(const std::string &trusted_path, std::shared_ptr<VornTlsSetup> &setup) {
    std::lock_guard<std::mutex> lock(made_mutex);
    GlobalOutput.setOutputFunction(vorn_ssl_thrift_output);
    // fork() waited for a set-up under way to end; one that was not needed
    // yet, or ran past the fork guard's bound, has no thread here to end
    // it: the child then builds its own when it needs one.
    if (made_setup && made_by != getpid() && made_path == trusted_path && made_setup->peek() != nullptr) {
        VORN_LOG(VORN_MODULE_REPORTER_SSL, VORN_DEBUG_MEDIUM, "Using the TLS set-up of process %ld",
                 static_cast<long>(made_by));
        setup = VornTlsSetup::finished(made_setup->wait());
        return VORN_SSL_SETUP_OK;
    }
    int rc = vorn_ssl_setup_deferred(trusted_path, setup);
    if (rc != VORN_SSL_SETUP_OK) return rc;
    made_setup = setup;
    made_path = trusted_path;
    made_by = getpid();
    return VORN_SSL_SETUP_OK;
}
