// Opening one libpq connection from the pool's settings.
#include "sql/postgres/pg_connect.hpp"
#include "core/module_logger.hpp"

#include "sql/postgres/pg_environment.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <random>

#include <spdlog/spdlog.h>

namespace kelm::postgres::detail {

namespace {

using Clock = std::chrono::steady_clock;
using M = postgres::PostgresSslMode;

// Server notices go to the log rather than to standard error.
void log_notice(void*, const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    core::module_logger("kelm_loom::postgres")->debug("server notice: {}", text);
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

std::string trimmed_message(const char* text) {
    std::string m = text ? text : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    for (auto& c : m) {
        if (c == '\n') c = ' ';
    }
    return m.empty() ? "connection failed" : m;
}

const char* session_attrs_word(PgTargetSessionAttrs a) {
    switch (a) {
        case PgTargetSessionAttrs::read_write: return "read-write";
        case PgTargetSessionAttrs::read_only: return "read-only";
        default: return "any";
    }
}

const char* channel_binding_word(PgChannelBinding b) {
    switch (b) {
        case PgChannelBinding::disable: return "disable";
        case PgChannelBinding::require: return "require";
        default: return "prefer";
    }
}

bool is_unix_socket(const PgHostTarget& t) {
    return !t.hostaddr && t.host && t.host->starts_with('/');
}

struct Attempt {
    PGconn* conn = nullptr;
    std::string error;
    bool timed_out = false;
};

Attempt attempt_once(const Keywords& keywords, Clock::time_point deadline) {
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [k, v] : keywords) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
    if (!conn) return {nullptr, "out of memory", false};
    PQsetNoticeProcessor(conn, log_notice, nullptr);
    if (PQstatus(conn) == CONNECTION_BAD) {
        Attempt a{nullptr, trimmed_message(PQerrorMessage(conn)), false};
        PQfinish(conn);
        return a;
    }
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (true) {
        // Non-blocking from here on, so that sending a statement waits on the
        // socket only as long as its deadline allows.
        if (state == PGRES_POLLING_OK && PQsetnonblocking(conn, 1) == 0) return {conn, {}, false};
        if (state == PGRES_POLLING_OK || state == PGRES_POLLING_FAILED) {
            Attempt a{nullptr, trimmed_message(PQerrorMessage(conn)), false};
            PQfinish(conn);
            return a;
        }
        pollfd pfd{PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const int wait = remaining_ms(deadline);
        const int n = wait == 0 ? 0 : poll(&pfd, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            PQfinish(conn);
            return {nullptr, "timed out", true};
        }
        state = PQconnectPoll(conn);
    }
}

// One non-blocking TCP connection to `ai`, or -1.
int connect_socket(const addrinfo* ai, Clock::time_point deadline) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return -1;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd pfd{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&pfd, 1, remaining_ms(deadline)) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TlsAnswer ask_tls(int fd, Clock::time_point deadline) {
    // The TLS request of the PostgreSQL protocol: length 8, code 80877103.
    static constexpr unsigned char request[8] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
        return TlsAnswer::unknown;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, remaining_ms(deadline)) != 1) return TlsAnswer::unknown;
    char answer = 0;
    if (recv(fd, &answer, 1, 0) != 1) return TlsAnswer::unknown;
    if (answer == 'S') return TlsAnswer::accepted;
    if (answer == 'N') return TlsAnswer::refused;
    return TlsAnswer::unknown;
}

// A name that libpq would look up itself: no address beside it, and not
// the folder (or abstract name) of a Unix socket or the empty default.
bool names_a_host(const PgHostTarget& t) {
    return !t.hostaddr && t.host && !t.host->empty() && !t.host->starts_with('/') && !t.host->starts_with('@');
}

// The host libpq is pointed at. libpq's own lookup of a name has no bound,
// so the name is looked up here within the deadline and libpq is given its
// addresses, in the resolver's order, each as an entry of its own beside the
// name (which libpq still checks the certificate against and sends as SNI).
// A failed lookup is worded as libpq words it.
std::expected<PgHostTarget, Attempt> libpq_target(const PgHostTarget& t, Clock::time_point deadline,
                                                  const net::HostLookup& lookup) {
    if (!names_a_host(t)) return t;
    auto found = net::lookup_host(*t.host, std::to_string(t.port), deadline, lookup);
    if (!found && found.error().timed_out) return std::unexpected(Attempt{nullptr, "timed out", true});
    if (!found) {
        return std::unexpected(Attempt{
            nullptr, fmt::format("could not translate host name \"{}\" to address: {}", *t.host, found.error().reason),
            false});
    }
    PgHostTarget out = t;
    std::string hosts;
    std::string addresses;
    for (const addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
        char text[NI_MAXHOST] = {};
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        hosts += (hosts.empty() ? "" : ",") + *t.host;
        addresses += (addresses.empty() ? "" : ",") + std::string(text);
    }
    if (addresses.empty()) return t;
    out.host = std::move(hosts);
    out.hostaddr = std::move(addresses);
    return out;
}

}  // namespace

Result<std::vector<PgHostTarget>> host_targets(const PgConnSettings& s) {
    if (s.hosts.empty() && s.hostaddrs.empty())
        return fail("invalid configuration: both host and hostaddr are missing");
    if (!s.hosts.empty() && !s.hostaddrs.empty() && s.hosts.size() != s.hostaddrs.size()) {
        return fail(
            fmt::format("invalid configuration: number of hosts ({}) is different from number of hostaddrs ({})",
                        s.hosts.size(), s.hostaddrs.size()));
    }
    const std::size_t count = std::max(s.hosts.size(), s.hostaddrs.size());
    if (s.ports.size() > 1 && s.ports.size() != count) return fail("invalid configuration: invalid number of ports");
    std::vector<PgHostTarget> out;
    for (std::size_t i = 0; i < count; ++i) {
        PgHostTarget t;
        if (i < s.hosts.size()) t.host = s.hosts[i];
        if (i < s.hostaddrs.size()) t.hostaddr = s.hostaddrs[i];
        t.port = s.ports.empty() ? 5432 : s.ports.size() == 1 ? s.ports[0] : s.ports[i];
        out.push_back(std::move(t));
    }
    return out;
}

Keywords libpq_keywords(const PgConnSettings& s, const PgTlsMaterial& tls, const PgHostTarget& t, TlsAttempt attempt) {
    Keywords kw;
    const auto add = [&](std::string key, std::string value) { kw.emplace_back(std::move(key), std::move(value)); };
    if (t.host) add("host", *t.host);
    if (t.hostaddr) add("hostaddr", *t.hostaddr);
    add("port", std::to_string(t.port));
    add("user", s.user.value_or(""));
    if (s.password) add("password", *s.password);
    add("dbname", s.dbname.value_or(s.user.value_or("")));
    // Cursors and float values are read back from the server's text, so
    // floats are written exact whatever the database or role sets; options
    // the connection string gives come after and still win. (A date style
    // is not forced: sent at start it would also replace the database's
    // date order, which the user's own SQL reads its date literals by.)
    add("options", "-c extra_float_digits=1" + (s.options ? " " + *s.options : std::string()));
    if (s.application_name) add("application_name", *s.application_name);
    add("connect_timeout", std::to_string(s.connect_timeout_s.value_or(10)));
    // In milliseconds to the client, which reads an int: a longer setting is
    // held there rather than wrapped on the way.
    if (s.tcp_user_timeout_s)
        add("tcp_user_timeout",
            std::to_string(std::min<std::int64_t>(*s.tcp_user_timeout_s, std::numeric_limits<int>::max() / 1000) *
                           1000));
    add("keepalives", s.keepalives ? "1" : "0");
    add("keepalives_idle", std::to_string(s.keepalives_idle_s));
    if (s.keepalives_interval_s) add("keepalives_interval", std::to_string(*s.keepalives_interval_s));
    if (s.keepalives_retries) add("keepalives_count", std::to_string(*s.keepalives_retries));
    add("target_session_attrs", session_attrs_word(s.target_session_attrs));
    add("channel_binding", channel_binding_word(s.channel_binding));
    add("client_encoding", "UTF8");
    add("gssencmode", "disable");
    add("passfile", kNoFilePath);
    add("sslcompression", "0");
    add("sslsni", "1");
    add("ssl_min_protocol_version", "TLSv1.2");
    add("ssl_max_protocol_version", "TLSv1.3");
    add("sslcrl", kNoFilePath);
    if (attempt == TlsAttempt::plain || tls.mode == M::disable) {
        add("sslmode", "disable");
    } else {
        add("sslmode", tls.verify_host ? "verify-full" : tls.verify_chain ? "verify-ca" : "require");
    }
    add("sslrootcert", tls.roots ? tls.roots->path() : kNoFilePath);
    add("sslcert", tls.client_cert ? tls.client_cert->path() : kNoFilePath);
    add("sslkey", tls.client_key ? tls.client_key->path() : kNoFilePath);
    return kw;
}

TlsAnswer probe_tls(const PgHostTarget& t, Clock::time_point deadline, const net::HostLookup& lookup) {
    // An address given beside the name is taken only as a literal, never looked up.
    static const net::HostLookup literal_only = [](const std::string&, const std::string&, addrinfo**) {
        return EAI_NONAME;
    };
    const std::string& name = t.hostaddr ? *t.hostaddr : *t.host;
    auto list = net::lookup_host(name, std::to_string(t.port), deadline, t.hostaddr ? literal_only : lookup);
    if (!list) return TlsAnswer::unknown;
    TlsAnswer answer = TlsAnswer::unknown;
    for (const addrinfo* ai = list->get(); ai && answer == TlsAnswer::unknown; ai = ai->ai_next) {
        const int fd = connect_socket(ai, deadline);
        if (fd < 0) continue;
        answer = ask_tls(fd, deadline);
        close(fd);
    }
    return answer;
}

Result<pg_conn*> open_connection(const PgConnSettings& s, const PgTlsMaterial& tls, Clock::time_point deadline,
                                 const net::HostLookup& lookup) {
    drop_libpq_environment();
    auto targets = host_targets(s);
    if (!targets) return std::unexpected(targets.error());
    if (!s.user) return fail("invalid configuration: user missing");
    if (s.load_balance_hosts == PgLoadBalanceHosts::random) {
        thread_local std::mt19937 rng{std::random_device{}()};
        std::shuffle(targets->begin(), targets->end(), rng);
    }
    std::vector<std::string> reasons;
    for (const auto& t : *targets) {
        if (Clock::now() >= deadline) break;
        // Host and port only: the password never reaches the log.
        core::module_logger("kelm_loom::postgres")
            ->debug("opening a PostgreSQL connection to {}:{}", t.host ? *t.host : t.hostaddr.value_or(""), t.port);
        auto target = libpq_target(t, deadline, lookup);
        Attempt a = target ? attempt_once(libpq_keywords(s, tls, *target, TlsAttempt::tls), deadline)
                           : std::move(target.error());
        // `prefer` goes on in plain text only when the server says no to
        // TLS; a certificate that fails its check ends the attempt.
        if (target && !a.conn && !a.timed_out && tls.mode == M::prefer && !is_unix_socket(t) &&
            probe_tls(t, deadline, lookup) == TlsAnswer::refused) {
            a = attempt_once(libpq_keywords(s, tls, *target, TlsAttempt::plain), deadline);
        }
        if (a.conn) return a.conn;
        const std::string where = t.host ? *t.host : t.hostaddr.value_or("");
        reasons.push_back(fmt::format("{}:{}: {}", where, t.port, a.error));
    }
    if (reasons.empty() || Clock::now() >= deadline) {
        Error e("postgres: timed out opening a connection");
        for (auto& r : reasons) e.caused_by(std::move(r));
        return fail(std::move(e));
    }
    Error e("postgres: cannot open a connection");
    for (auto& r : reasons) e.caused_by(std::move(r));
    return fail(std::move(e));
}

}  // namespace kelm::postgres::detail
