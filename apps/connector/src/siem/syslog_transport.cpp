// Sockets with poll-bounded connect, handshake and write, and OpenSSL on a
// socket BIO that writes with MSG_NOSIGNAL (a collector closing the stream
// must not raise SIGPIPE in the service).
#include "siem/syslog_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/embedded_roots.hpp"
#include "net/http_client.hpp"

namespace kelm::siem {
namespace {

using Clock = std::chrono::steady_clock;

// Gives for example "Connection refused (os error 111)" for 111 on Linux. The tests compare this
// wording exactly.
std::string errno_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

// Sole owner of a descriptor, with -1 for none. Moving out leaves -1 behind, so only one object
// closes it. Move assignment swaps, so the descriptor held before is closed when the source object
// goes away.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct HostPort {
    std::string host, port;
};

// Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:6514" gives "::1"
// and "6514". The brackets are needed for that, because a bare "::1" would be split within the
// address. Without a colon the port is empty.
HostPort split_address(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return {std::string(address), ""};
    std::string host(address.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, std::string(address.substr(colon + 1))};
}

struct AddrList {
    addrinfo* list = nullptr;
    ~AddrList() {
        if (list) freeaddrinfo(list);
    }
};

// The remaining time to `deadline` for poll, at least 0.
int millis_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative value would make poll wait forever, so a deadline already passed becomes 0. The
    // upper cap, 1,073,741,824 ms or about 12 days, keeps the value within an int.
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// 1 ready, 0 timed out, -1 error (errno).
int wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // The time left is worked out anew each round, so signals that interrupt the wait do not
        // lengthen it.
        int r = ::poll(&p, 1, millis_left(deadline));
        if (r < 0 && errno == EINTR) continue;
        // Ready includes an error or hang-up on the descriptor; the caller's next socket call then
        // reports what happened.
        return r > 0 ? 1 : r;
    }
}

// A collector never writes to us, so a kept stream whose peer shut its
// side (an idle time-out, a restart) is one to give up before the next
// batch: a write into it still succeeds and the batch is lost unseen.
bool stream_peer_gone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    while (::poll(&p, 1, 0) < 0) {
        // A descriptor that cannot even be polled counts as gone, which costs a new connection at
        // most, whereas the other answer could cost a batch.
        if (errno != EINTR) return true;
    }
    // Only POLLRDHUP has to be requested; the other three are reported in any case. Plain unread
    // input, such as session tickets, sets none of them and so does not end a healthy stream.
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// A close over unread input makes the kernel reset the connection and drop
// whatever it has not sent yet; a TLS collector's session tickets lie
// unread all along. So the stream is shut on our side, and what the
// collector still sends is read away until it closes too (or `limit`
// passes): every event written reaches it before the socket goes.
void close_after_collector(int fd, std::chrono::milliseconds limit) {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + limit;
    char discard[4096];
    for (;;) {
        // MSG_DONTWAIT keeps the waiting in wait_fd, where the deadline applies.
        const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n > 0) continue;
        // End of stream: the collector has closed its side too, so nothing more can arrive that
        // would turn the close into a reset.
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        if (wait_fd(fd, POLLIN, deadline) <= 0) return;
    }
}

// Tries the resolved addresses in turn until one connects. Success is a null connection in the
// result with the socket in `out`; a text is the failure. Callers must therefore test for the text
// and wrap the socket themselves, never use the pointer.
SyslogConnect tcp_socket(const std::string& address, Clock::time_point deadline, const net::HostLookup& lookup,
                         Fd& out) {
    const auto [host, port] = split_address(address);
    auto addrs = net::lookup_host(host, port, deadline, lookup);
    if (!addrs && addrs.error().timed_out) return fmt::format("connect to {} timed out", address);
    if (!addrs) return fmt::format("connect to {}: {}", address, addrs.error().reason);
    std::string last = "could not resolve to any address";
    for (addrinfo* a = addrs->get(); a != nullptr; a = a->ai_next) {
        // The socket stays non-blocking after the connect. The write loops and the TLS handshake
        // rely on that: they wait in poll against a deadline and not inside the socket call.
        Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (fd.fd < 0) {
            last = errno_text(errno);
            continue;
        }
        if (::connect(fd.fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = errno_text(errno);
                continue;
            }
            int ready = wait_fd(fd.fd, POLLOUT, deadline);
            // The addresses share one deadline, so once it has passed there is no time left for
            // the next and the loop ends here. Other failures move on, and the last of them is
            // reported.
            if (ready == 0) return fmt::format("connect to {} timed out", address);
            int err = 0;
            socklen_t len = sizeof err;
            // POLLOUT only says that the attempt is over, not that it worked. SO_ERROR holds the
            // outcome: 0 for a connection, otherwise the reason, such as a refusal.
            if (ready < 0) err = errno;
            else getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last = errno_text(err);
                continue;
            }
        }
        out = std::move(fd);
        return std::unique_ptr<SyslogConnection>{};
    }
    return fmt::format("connect to {}: {}", address, last);
}

// Writes all the bytes or returns an error text. After an error some of them may already be on the
// wire, possibly ending inside a message, so the stream cannot simply be continued with the next
// one.
std::optional<std::string> write_fd(int fd, std::string_view bytes, Clock::time_point deadline,
                                    const std::string& address) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // A send may take only part: of 5000 bytes with 3000 accepted, the next round starts
            // at the remaining 2000.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ready = wait_fd(fd, POLLOUT, deadline);
            if (ready == 0) return fmt::format("write to {} timed out", address);
            if (ready < 0) return fmt::format("write to {}: {}", address, errno_text(errno));
            continue;
        }
        return fmt::format("write to {}: {}", address, errno_text(errno));
    }
    return std::nullopt;
}

class StreamConnection final : public SyslogConnection {
public:
    StreamConnection(Fd fd, std::string address) : fd_(std::move(fd)), address_(std::move(address)) {}
    // The limit covers the whole call, not each send, because the deadline is fixed once here.
    std::optional<std::string> write_all(std::string_view bytes, std::chrono::milliseconds limit) override {
        return write_fd(fd_.fd, bytes, Clock::now() + limit, address_);
    }
    std::optional<std::string> send_datagram(std::string_view) override { return "not a datagram socket"; }
    bool peer_gone() const override { return stream_peer_gone(fd_.fd); }

private:
    Fd fd_;
    std::string address_;
};

// One send is one datagram, so there is no partial write to continue as in write_fd. Success means
// only that the system took it, not that the collector got it.
class UdpConnection final : public SyslogConnection {
public:
    explicit UdpConnection(Fd fd) : fd_(std::move(fd)) {}
    std::optional<std::string> write_all(std::string_view, std::chrono::milliseconds) override {
        return "not a stream";
    }
    std::optional<std::string> send_datagram(std::string_view bytes) override {
        for (;;) {
            ssize_t n = ::send(fd_.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) return std::nullopt;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_fd(fd_.fd, POLLOUT, Clock::now() + std::chrono::hours(1));
                continue;
            }
            return "udp send: " + errno_text(errno);
        }
    }
    // Taking the error clears it: the sink then starts the batch on a
    // fresh socket.
    bool peer_gone() const override {
        // On a connected UDP socket a refusal of an earlier datagram waits here until something
        // reads it. Since reading removes it, a second call may answer false, so a true answer has
        // to be acted on at once.
        int error = 0;
        socklen_t len = sizeof error;
        return ::getsockopt(fd_.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0;
    }

private:
    Fd fd_;
};

// --- TLS ---

int bio_write(BIO* b, const char* data, int len) {
    // OpenSSL reads these flags after the call to tell "try again" from a real failure, so one
    // left over from an earlier call must not survive into this one.
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    // With the flag set, SSL_get_error reports SSL_ERROR_WANT_WRITE and the caller's loop polls
    // and repeats. An interrupted call goes the same way and is not taken for a broken connection.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<std::size_t>(len), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

// The plain socket BIO with its write replaced.
const BIO_METHOD* nosignal_socket_method() {
    // Built once, on first use, and kept for the life of the process, as every connection's BIO
    // points at it. The initialisation of a local static is safe when several threads arrive
    // together.
    static BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "siem-socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        // The control function comes from the plain socket BIO, and so do create and destroy. That
        // is what makes BIO_set_fd, BIO_get_fd and the close flag work on this type without code
        // of their own.
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

// Empties the thread's OpenSSL error queue, oldest entry first, joined with ": ". Nothing is left
// for a later failure to pick up, but a second call has only the fallback text to give.
std::string ssl_error_text() {
    unsigned long e = ERR_get_error();
    std::string text;
    while (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += ": ";
        text += buf;
        e = ERR_get_error();
    }
    return text.empty() ? "unknown TLS error" : text;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate in PEM text; non-certificate items are skipped. A block
// that does not read gives OpenSSL's reason: trusting the certificates before
// it would hide a damaged file.
std::variant<std::vector<X509Ptr>, std::string> read_pem_certificates(std::string_view pem) {
    std::vector<X509Ptr> out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    // The loop below tells the end of the text from damage by the last queued error, so an error
    // from earlier work on this thread must not be there.
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            const unsigned long code = ERR_peek_last_error();
            ERR_clear_error();
            // No further block start is the end of the text.
            if (code == 0 || (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE))
                return out;
            char reason[256];
            ERR_error_string_n(code, reason, sizeof reason);
            return std::string(reason);
        }
        if (std::strcmp(name, "CERTIFICATE") == 0 || std::strcmp(name, "TRUSTED CERTIFICATE") == 0) {
            // d2i_X509 moves the pointer it is given past what it read. The copy takes that move,
            // so `data` can still be freed below.
            const unsigned char* p = data;
            if (X509* x = d2i_X509(nullptr, &p, len)) out.emplace_back(x);
        }
        // PEM_read_bio allocates all three for each block it reads, skipped ones included, so they
        // are freed in every round.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
}

// The trust store for one connection: only the usable CAs of the file, or
// the compiled-in public roots.
std::variant<X509_STORE*, std::string> trust_store(const std::optional<std::string>& ca_cert) {
    std::vector<X509Ptr> certs;
    if (ca_cert) {
        std::ifstream in(*ca_cert, std::ios::binary);
        if (!in) return fmt::format("ca_cert {}: {}", *ca_cert, errno_text(errno ? errno : ENOENT));
        std::stringstream text;
        text << in.rdbuf();
        auto read = read_pem_certificates(text.str());
        if (auto* reason = std::get_if<std::string>(&read)) return fmt::format("ca_cert {}: {}", *ca_cert, *reason);
        certs = std::move(std::get<std::vector<X509Ptr>>(read));
        // X509_check_ca gives 0 for a certificate that may not act as a CA. A server certificate
        // in the file is thus dropped, and a file with nothing else is reported below as having no
        // usable CA.
        std::erase_if(certs, [](const X509Ptr& c) { return X509_check_ca(c.get()) <= 0; });
        if (certs.empty()) return fmt::format("ca_cert {}: no usable CA certificate", *ca_cert);
    } else {
        auto read = read_pem_certificates(core::embedded_public_roots());
        if (auto* roots = std::get_if<std::vector<X509Ptr>>(&read)) certs = std::move(*roots);
    }
    X509_STORE* store = X509_STORE_new();
    // The store takes a reference of its own, so the certificates outlive `certs`, which releases
    // its references on return.
    for (const auto& c : certs) X509_STORE_add_cert(store, c.get());
    // Every CA of a configured file is trusted as it stands: OpenSSL would
    // otherwise take only a self-signed one as the end of a chain, so a file
    // naming the collector's issuing (intermediate) CA never verified.
    if (ca_cert) X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    // Errors queued while filling the store would otherwise show up in the text of a later
    // handshake failure.
    ERR_clear_error();
    // The caller owns the store until it hands it to a context.
    return store;
}

// Decides between two kinds of certificate check: an address is matched against the certificate's
// IP entries, a name against its DNS entries.
bool is_ip_address(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Checks the form only, with at most 253 characters in all and 63 per label. "a..b" fails at the
// second dot because the label between the dots is empty. A single dot at the end, as in
// "logs.example.", passes, since the last label is not checked for being empty.
bool is_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '*';
        // The label is counted only for an accepted character, as the first condition ends the
        // test early; the 64th character of a label is the one refused.
        if (!ok || ++label > 63) return false;
    }
    return true;
}

// Owns the socket, the context and the session from construction on, before the handshake has run.
// A handshake that fails is therefore cleaned up by the same destructor as a finished connection.
class TlsConnection final : public SyslogConnection {
public:
    TlsConnection(Fd fd, SSL_CTX* ctx, SSL* ssl, std::string address)
        : fd_(std::move(fd)), ctx_(ctx), ssl_(ssl), address_(std::move(address)) {}
    ~TlsConnection() override {
        // No close_notify: the collector's answer to it would come after the
        // close and reset the connection all the same.
        close_after_collector(fd_.fd, kCloseLimit);
        // Freeing the session also frees its BIO, which was set not to close the socket. The
        // descriptor is closed after this body, when fd_ is destroyed.
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    std::optional<std::string> write_all(std::string_view bytes, std::chrono::milliseconds limit) override {
        const auto deadline = Clock::now() + limit;
        while (!bytes.empty()) {
            std::size_t written = 0;
            // After a "want" result OpenSSL expects the same write to be repeated. `bytes` changes
            // only on success, so the next round passes the same pointer and length.
            if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1) {
                bytes.remove_prefix(written);
                continue;
            }
            int err = SSL_get_error(ssl_, 0);
            // A TLS write can also need input first, when the protocol has a message to read
            // before it goes on, so both directions are waited for. 0 marks a real failure.
            short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (events == 0) {
                std::string text = err == SSL_ERROR_SYSCALL && errno != 0 ? errno_text(errno) : ssl_error_text();
                return fmt::format("write to {}: {}", address_, text);
            }
            int ready = wait_fd(fd_.fd, events, deadline);
            if (ready == 0) return fmt::format("write to {} timed out", address_);
            if (ready < 0) return fmt::format("write to {}: {}", address_, errno_text(errno));
        }
        return std::nullopt;
    }
    std::optional<std::string> send_datagram(std::string_view) override { return "not a datagram socket"; }
    bool peer_gone() const override { return stream_peer_gone(fd_.fd); }

private:
    // Destroying a connection can block this long when the collector is silent and does not close
    // its side.
    static constexpr std::chrono::milliseconds kCloseLimit{5000};
    Fd fd_;
    SSL_CTX* ctx_;
    SSL* ssl_;
    std::string address_;
};

}  // namespace

// Works on the texts built in this file: failures of `ca_cert` and a server name of invalid form
// do not mend themselves, while anything else counts as an outage. Rewording either text in
// trust_store or connect_syslog_tls changes how its failure is classed, so the two places must be
// kept in step.
bool permanent_syslog_failure(std::string_view text) {
    // Both texts begin or continue with words an address cannot hold, so a
    // collector's name never makes an outage look permanent.
    return text.starts_with("ca_cert ") || text.find("' is not a valid TLS server name") != std::string_view::npos;
}

// The host without port or brackets: the name sent to the collector, checked against its
// certificate and shown in handshake errors.
std::string syslog_server_name(std::string_view address) {
    return split_address(address).host;
}

SyslogConnect connect_syslog_tcp(const std::string& address, std::chrono::milliseconds limit,
                                 const net::HostLookup& lookup) {
    Fd fd;
    auto r = tcp_socket(address, Clock::now() + limit, lookup, fd);
    // On success the variant holds a null pointer; the real connection is made from `fd` below.
    if (auto* error = std::get_if<std::string>(&r)) return std::move(*error);
    return std::make_unique<StreamConnection>(std::move(fd), address);
}

SyslogConnect connect_syslog_udp(const std::string& address) {
    const auto [host, port] = split_address(address);
    AddrList addrs;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &addrs.list); rc != 0) {
        return fmt::format("udp connect {}: {}", address, gai_strerror(rc));
    }
    std::string last = "could not resolve to any address";
    // A socket of each address's own family: an IPv6 collector needs one.
    for (addrinfo* a = addrs.list; a != nullptr; a = a->ai_next) {
        Fd fd(::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (fd.fd < 0) {
            last = errno_text(errno);
            continue;
        }
        // Connecting a UDP socket sends nothing. It fixes the destination, so send needs no
        // address, and it lets the system report refusals on this socket, which peer_gone()
        // depends on. Success here does not show that a collector is listening.
        if (::connect(fd.fd, a->ai_addr, a->ai_addrlen) == 0) return std::make_unique<UdpConnection>(std::move(fd));
        last = errno_text(errno);
    }
    return fmt::format("udp connect {}: {}", address, last);
}

SyslogConnect connect_syslog_tls(const std::string& address, const std::optional<std::string>& ca_cert,
                                 std::chrono::milliseconds limit, const net::HostLookup& lookup) {
    const auto deadline = Clock::now() + limit;
    Fd fd;
    // The TCP connection comes first, so while the collector is down the failure is a retryable
    // connect error, even if `ca_cert` is wrong as well.
    if (auto r = tcp_socket(address, deadline, lookup, fd); std::holds_alternative<std::string>(r)) return r;
    const std::string server = syslog_server_name(address);
    auto store = trust_store(ca_cert);
    if (auto* error = std::get_if<std::string>(&store)) return std::move(*error);
    net::ensure_tls_provider();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        // Until the context takes the store over, just below, nothing else would free it.
        X509_STORE_free(std::get<X509_STORE*>(store));
        return "TLS setup: " + ssl_error_text();
    }
    // The context now owns the store, so the SSL_CTX_free calls from here on release both.
    SSL_CTX_set_cert_store(ctx, std::get<X509_STORE*>(store));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const bool ip = is_ip_address(server);
    if (!ip && !is_dns_name(server)) {
        SSL_CTX_free(ctx);
        return fmt::format("'{}' is not a valid TLS server name: invalid dns name", server);
    }
    // Read before the move, which leaves -1 in `fd`.
    const int raw = fd.fd;
    SSL* ssl = SSL_new(ctx);
    // From here on each return frees the session and the context through `conn`, so the failure
    // paths below need no cleanup of their own.
    auto conn = std::make_unique<TlsConnection>(std::move(fd), ctx, ssl, address);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, server.c_str());
    } else {
        // Server name indication carries host names only, so an IP address skips it. The next line
        // is what ties the certificate to the name: without it any certificate from a trusted CA
        // would pass.
        SSL_set_tlsext_host_name(ssl, server.c_str());
        X509_VERIFY_PARAM_set1_host(param, server.c_str(), 0);
    }
    BIO* bio = BIO_new(nosignal_socket_method());
    // BIO_NOCLOSE leaves the descriptor to the connection's Fd; otherwise it would be closed
    // twice.
    BIO_set_fd(bio, raw, BIO_NOCLOSE);
    // One BIO serves both directions, and the session takes over the single reference, so it is
    // not freed here.
    SSL_set_bio(ssl, bio, bio);
    // The handshake gets a full limit of its own. With a limit of 10 seconds, connecting and
    // shaking hands may together take up to 20.
    const auto handshake_deadline = Clock::now() + limit;
    for (;;) {
        // A collector that just closes the connection leaves errno untouched, so a stale value
        // would be reported as the cause. With 0 here, a system error can be told from a plain
        // close below.
        errno = 0;
        const int r = SSL_connect(ssl);
        if (r == 1) break;
        const int err = SSL_get_error(ssl, r);
        const short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0) {
            std::string text;
            // Checked first because the verification result names the exact cause, while the error
            // queue has only a general message. The queue is then cleared, as its entries are not
            // used.
            if (long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
                text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
                ERR_clear_error();
            } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
                text = errno_text(errno);
            } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
                text = ERR_peek_error() != 0 ? ssl_error_text() : "connection closed by the server";
            } else {
                text = ssl_error_text();
            }
            return fmt::format("TLS handshake with {} failed: {}", server, text);
        }
        const int ready = wait_fd(raw, events, handshake_deadline);
        if (ready == 0) return fmt::format("TLS handshake with {} timed out", server);
        if (ready < 0) return fmt::format("TLS handshake with {} failed: {}", server, errno_text(errno));
    }
    // The handshake is complete and the collector's certificate verified, so callers never get a
    // connection that still has to prove its peer.
    return std::unique_ptr<SyslogConnection>(std::move(conn));
}

}  // namespace kelm::siem
