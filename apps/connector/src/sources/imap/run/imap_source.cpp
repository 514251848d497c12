/*
 * Runs one poll of an IMAP source from its settings to LOGOUT and supplies the text helpers the
 * fetch step works with. The poll first expands and checks the settings, then looks the name up
 * and connects under one deadline, and finally runs TLS, login and fetch as a single piece of work
 * raced against a longer timer. The same session code serves plain and TLS streams. Failures
 * travel as Result values up to the poll, which adds the source label and masks the password. The
 * helpers quote command arguments, scan response lines without regard to case, collect UIDs and
 * pack them back into command-sized sets.
 */
#include "sources/imap/run/imap_source.hpp"

#include <openssl/ssl.h>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/embedded_roots.hpp"
#include "net/host_allowlist.hpp"
#include "net/host_lookup_await.hpp"
#include "flow/conn/conn_render.hpp"
#include "flow/node_env/prefetch_secrets.hpp"
#include "flow/values/text_form.hpp"

namespace kelm::pipeline::imap_source {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Holds the settings after their references are expanded. The session takes it by reference, so it
// has to live in the poll's own frame until the work ends.
struct Account {
    std::string user;
    std::string password;
    std::string mailbox;
};

template <class Stream>
asio::awaitable<Result<void>> session(Stream& stream, const Account& account, const ImapSource& source,
                                      ImapFetchDeps& deps, ImapPollReport& report) {
    ImapClient<Stream> client(stream);
    // A greeting is not judged; a stream that ends before it fails at LOGIN,
    // but a read that fails otherwise (a reset) fails here.
    if (auto hello = co_await client.greeting(); !hello && !client.stream_ended())
        co_return fail(fmt::format("no greeting from the server: {}", hello.error().message));
    // Both values are quoted before anything is sent, so one that cannot be quoted fails as a
    // login error without a LOGIN going out.
    auto user = imap_quoted(account.user);
    auto password = imap_quoted(account.password);
    if (!user) co_return fail(fmt::format("login failed: {}", user.error().message));
    if (!password) co_return fail(fmt::format("login failed: {}", password.error().message));
    if (auto login = co_await client.command(fmt::format("LOGIN {} {}", *user, *password)); !login)
        co_return fail(fmt::format("login failed: {}", login.error().message));
    // The outcome of the fetch is kept while LOGOUT is sent, after a failed fetch as well. The
    // answer to LOGOUT is dropped so that it cannot turn a finished poll into a failed one.
    auto result = co_await fetch_new(client, source, account.mailbox, deps, report);
    (void)co_await client.command("LOGOUT");
    co_return result;
}

bool valid_server_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    // The colon admits IPv6 literals. The cast to unsigned char is needed because isalnum is
    // undefined for negative values, which a plain char may hold.
    for (const char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':')) return false;
    return true;
}

}  // namespace

std::uint64_t imap_connect_timeout_secs(const ImapSource& source) {
    // A missing value gives 30; 0 is raised to 1 and 1000 is lowered to 600.
    return std::clamp<std::uint64_t>(source.timeout_secs.value_or(30), 1, 600);
}

asio::awaitable<Result<void>> poll_imap_source(const ImapSource& source, const node_env::HttpEnv& env,
                                               ImapFetchDeps& deps, ImapPollReport& report) {
    const std::string label = fmt::format("imap source '{}'", source.id);
    const std::vector<std::string> texts{source.host, source.username, source.password};
    co_await node_env::prefetch_secrets(env, texts);
    auto host = co_await conn::resolve_conn_refs(env, source.host, "imap host");
    if (!host) co_return fail(std::move(host.error()));
    // The allowlist judges the expanded host, the one that is later looked up and connected to,
    // and not the reference written in the settings.
    if (auto ok = net::check_conn_host(env.host_allowlist, *host, "imap host"); !ok)
        co_return fail(std::move(ok.error()));
    Account account;
    auto user = co_await conn::resolve_conn_refs(env, source.username, "imap credentials");
    if (!user) co_return fail(std::move(user.error()));
    account.user = std::move(*user);
    auto password = co_await conn::resolve_conn_refs(env, source.password, "imap credentials");
    if (!password) co_return fail(std::move(password.error()));
    account.password = std::move(*password);
    if (source.mailbox) {
        auto mailbox = co_await conn::resolve_conn_refs(env, *source.mailbox, "imap mailbox");
        if (!mailbox) co_return fail(std::move(mailbox.error()));
        account.mailbox = std::move(*mailbox);
    } else {
        account.mailbox = "INBOX";
    }
    // The view points into source.security, so source must outlive it. A missing or blank setting
    // ends up as an empty view, which counts as TLS below.
    const std::string_view security = source.security ? core::trim_unicode(*source.security) : std::string_view{};
    if (security == "starttls") co_return fail("security \"starttls\" is not supported: use \"tls\" (port 993)");
    if (!security.empty() && security != "tls" && security != "none")
        co_return fail(fmt::format("security must be \"tls\" or \"none\", got '{}'", security));
    const bool tls = security != "none";
    // An explicit port wins whatever the security; otherwise TLS takes 993 and plain takes 143.
    const std::uint16_t port = source.port.value_or(tls ? 993 : 143);
    const std::uint64_t timeout = imap_connect_timeout_secs(source);

    // Connect: name resolution and every attempt under the one time-out.
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    // A point in time rather than a duration, because the lookup and the connect share it: with 30
    // seconds, a lookup that takes 12 leaves 18 for all the connection attempts.
    const auto connect_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    const auto timed_out = [&] {
        return fail(fmt::format("{}: connecting to {}:{} timed out after {}s", label, *host, port, timeout));
    };
    auto found = co_await net::await_host_lookup(*host, std::to_string(port), connect_deadline, deps.lookup);
    if (!found && found.error().timed_out) co_return timed_out();
    if (!found) co_return fail(fmt::format("{}: connecting to {}:{}: {}", label, *host, port, found.error().reason));
    const auto endpoints = net::tcp_endpoints(*found);
    asio::steady_timer connect_timer(executor, connect_deadline);
    // The || operator waits for the first side that succeeds and cancels the other. as_tuple turns
    // a refused connection into a value; if it were thrown, the operator would count that side as
    // failed and go on waiting for the timer.
    const auto connected = co_await (asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable)) ||
                                     connect_timer.async_wait(asio::use_awaitable));
    if (connected.index() == 1) co_return timed_out();
    if (const auto& error = std::get<0>(std::get<0>(connected)))
        co_return fail(fmt::format("{}: connecting to {}:{}: {}", label, *host, port, error.message()));

    // From here on, everything under the guard; its expiry drops the work.
    const auto work = [&]() -> asio::awaitable<Result<void>> {
        if (!tls) co_return co_await session(socket, account, source, deps, report);
        asio::ssl::context context(asio::ssl::context::tls_client);
        boost::system::error_code ec;
        const auto roots = core::embedded_public_roots();
        // These roots are the only ones added to the context; the system's store is not loaded, so
        // a certificate from a private authority fails the handshake.
        context.add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
        if (ec) co_return fail(fmt::format("TLS setup: {}", ec.message()));
        context.set_verify_mode(asio::ssl::verify_peer);
        if (!valid_server_name(*host))
            co_return fail(
                fmt::format("'{}' is not a valid TLS server name: {}", *host, "not a DNS name or an IP address"));
        asio::ssl::stream<tcp::socket&> stream(socket, context);
        // verify_peer checks the chain alone; this callback also ties the certificate to the
        // configured host.
        stream.set_verify_callback(asio::ssl::host_name_verification(*host));
        // Parsing serves only to tell an address from a name. The server name extension carries
        // DNS names and not IP literals, so it is set only when the parse fails.
        boost::system::error_code parsed;
        (void)asio::ip::make_address(*host, parsed);
        if (parsed) SSL_set_tlsext_host_name(stream.native_handle(), host->c_str());
        // The failure is turned into a Result here because an exception leaving work() would make
        // the || below wait for the guard timer before reporting anything.
        try {
            co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            co_return fail(fmt::format("TLS handshake with {} failed: {}", *host, e.code().message()));
        }
        co_return co_await session(stream, account, source, deps, report);
    };
    // The guard starts after the connection stands, so connect time does not count against its 900
    // seconds.
    asio::steady_timer guard(executor, kPollGuard);
    auto first = co_await (work() || guard.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return fail(fmt::format("{}: the poll took longer than 15 minutes", label));
    auto& result = std::get<0>(first);
    // An error text may quote what was sent or answered, so the expanded password is masked in it.
    // The label is added here once for all errors of the work.
    if (!result)
        co_return fail(
            values::redact_with_values(fmt::format("{}: {}", label, result.error().message), {account.password}));
    co_return Result<void>{};
}

// ---- small pieces of the protocol and the report

Result<std::string> imap_quoted(std::string_view text) {
    // Builds an IMAP quoted string: a"b becomes "a\"b". A line break is refused because it would
    // end the command line in the middle of the value.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\r' || c == '\n') return fail("a value holds a line break");
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool imap_starts_with(std::string_view line, std::string_view word) {
    return line.size() >= word.size() && core::eq_ignore_ascii_case(line.substr(0, word.size()), word);
}

std::size_t imap_find(std::string_view line, std::string_view word, std::size_t from) {
    // The test of at against the size comes first, since the subtraction is unsigned and would
    // wrap for a start beyond the end.
    for (std::size_t at = from; at <= line.size() && line.size() - at >= word.size(); ++at)
        if (core::eq_ignore_ascii_case(line.substr(at, word.size()), word)) return at;
    return std::string_view::npos;
}

std::optional<std::uint64_t> imap_number_after(std::string_view line, std::string_view name) {
    // Goes on to the next match until one stands as a whole word followed by a space and a digit.
    // For UID in "(XUID 5 UID 7)" the first match is passed over because an X precedes it, and the
    // result is 7.
    for (std::size_t at = imap_find(line, name); at != std::string_view::npos; at = imap_find(line, name, at + 1)) {
        const bool starts = at == 0 || line[at - 1] == ' ' || line[at - 1] == '(' || line[at - 1] == '[';
        std::size_t i = at + name.size();
        if (!starts || i >= line.size() || line[i] != ' ') continue;
        ++i;
        std::uint64_t value = 0;
        const std::size_t begin = i;
        // Stops after 19 digits, the most that fit in 64 bits whatever the digits are.
        while (i < line.size() && line[i] >= '0' && line[i] <= '9' && i - begin < 19)
            value = value * 10 + (line[i++] - '0');
        if (i > begin) return value;
    }
    return std::nullopt;
}

// Keeps its state between calls, so a number may be split across pieces: "12" and then "3 4" give
// 123 at the space and 4 at finish(). False means that more UIDs came than the limit allows.
bool ImapUidReader::feed(std::string_view piece) {
    for (const char c : piece) {
        if (c == ' ') {
            end_word();
        } else if (c >= '0' && c <= '9' && !other_) {
            value_ = value_ * 10 + static_cast<std::uint64_t>(c - '0');
            // A number beyond 32 bits marks the word as something else. Its further digits then
            // take the last branch, so value_ stops growing and cannot overflow.
            digits_ = value_ <= UINT32_MAX;
            other_ = !digits_;
        } else {
            digits_ = false;
            other_ = true;
        }
    }
    return !over_;
}

bool ImapUidReader::finish() {
    // The last number has no space behind it, so without this call it would be lost.
    end_word();
    return !over_;
}

void ImapUidReader::end_word() {
    // Zero is not a valid UID and is dropped, as are words with other characters. The resets below
    // leave over_ alone, so an overrun stays visible to later calls.
    if (digits_ && value_ > 0) {
        if (uids_.size() < limit_)
            uids_.push_back(static_cast<std::uint32_t>(value_));
        else
            over_ = true;
    }
    value_ = 0;
    digits_ = false;
    other_ = false;
}

std::vector<std::uint32_t> imap_search_uids(const std::vector<ImapResponse>& untagged) {
    std::vector<std::uint32_t> out;
    for (const auto& r : untagged) {
        if (!imap_starts_with(r.line, "* SEARCH")) continue;
        ImapUidReader reader;
        // Skips the eight characters of "* SEARCH". UIDs already gathered in search_uids are added
        // to those read from the line.
        reader.feed(std::string_view(r.line).substr(8));
        reader.finish();
        const auto uids = reader.take();
        out.insert(out.end(), uids.begin(), uids.end());
        out.insert(out.end(), r.search_uids.begin(), r.search_uids.end());
    }
    // Servers may list UIDs in any order and over several responses; "5 3 5" becomes 3, 5.
    // imap_uid_sets relies on this ascending order to find its runs.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string imap_key(std::string_view mailbox, std::uint64_t uidvalidity, std::uint32_t uid) {
    // UIDVALIDITY is part of the key because a UID names the same message only while that value
    // stands.
    return fmt::format("{}|{}|{}", mailbox, uidvalidity, uid);
}

nlohmann::json imap_meta(std::string_view id, std::string_view mailbox, std::uint64_t uidvalidity, std::uint32_t uid) {
    return {{"id", id},
            {"mailbox", mailbox},
            {"uid", uid},
            {"uidvalidity", uidvalidity},
            {"key", imap_key(mailbox, uidvalidity, uid)}};
}

nlohmann::json imap_sample_record(const ImapSource& source) {
    const std::string mailbox = source.mailbox.value_or("INBOX");
    return {{"from", {{"name", "Vendor Billing"}, {"address", "billing@vendor.example.com"}}},
            {"to", {{{"name", nullptr}, {"address", "ap@plant.example.com"}}}},
            {"cc", nlohmann::json::array()},
            {"reply_to", nullptr},
            {"subject", "Invoice 1001"},
            {"date", "2026-10-30T09:00:00+00:00"},
            {"message_id", "<invoice-1001@vendor.example.com>"},
            {"in_reply_to", nullptr},
            {"headers", nlohmann::json::object()},
            {"text", "Please find the invoice attached."},
            {"html", nullptr},
            {"attachments",
             {{{"filename", "invoice-1001.pdf"},
               {"content_type", "application/pdf"},
               {"size", 1234},
               {"content_id", nullptr}}}},
            {"_imap", imap_meta(source.id, mailbox, 1, 1)}};
}

void add_note(ImapPollReport& report, std::string note) {
    // Beyond kMaxReportNotes, notes are dropped silently and the earliest ones stay.
    if (report.notes.size() < kMaxReportNotes) report.notes.push_back(std::move(note));
}

std::vector<std::string> imap_uid_sets(const std::vector<std::uint32_t>& ascending) {
    // Well below the line lengths servers take (8,000 octets and more).
    constexpr std::size_t kSetChars = 4000;
    std::vector<std::string> sets;
    std::string set;
    // Joins neighbouring UIDs into ranges: 1, 2, 3, 7, 9, 10 becomes "1:3,7,9:10". Empty input
    // gives no sets.
    for (std::size_t i = 0; i < ascending.size();) {
        std::size_t last = i;
        while (last + 1 < ascending.size() && ascending[last + 1] == ascending[last] + 1) ++last;
        const std::string range =
            last == i ? std::to_string(ascending[i]) : fmt::format("{}:{}", ascending[i], ascending[last]);
        // The 1 counts the comma. A full set is moved out and left empty, so the next range starts
        // a new one and no range is split.
        if (!set.empty() && set.size() + 1 + range.size() > kSetChars) sets.push_back(std::exchange(set, {}));
        if (!set.empty()) set += ',';
        set += range;
        i = last + 1;
    }
    if (!set.empty()) sets.push_back(std::move(set));
    return sets;
}

bool fault_point_hit(const ImapFetchDeps& deps, std::uint32_t uid) {
#ifdef KELM_FAULT_POINTS
    // The hook is consulted only in builds with KELM_FAULT_POINTS; an unset hook means no stop.
    return deps.before_ledger_write && deps.before_ledger_write(uid);
#else
    (void)deps;
    (void)uid;
    return false;
#endif
}

}  // namespace kelm::pipeline::imap_source
