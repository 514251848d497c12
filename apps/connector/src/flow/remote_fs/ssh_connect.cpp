#include "flow/remote_fs/ssh_connect.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "net/host_allowlist.hpp"
#include "flow/conn/conn_render.hpp"
#include "flow/remote_fs/own_thread.hpp"
#include "flow/remote_fs/ssh_link.hpp"
#include "flow/values/text_form.hpp"

namespace kelm::pipeline::remote_fs {
namespace {

using Key = std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)>;

enum class Step : std::uint8_t { ok, refused, error };
struct Outcome {
    Step step = Step::error;
    std::string text;
};

// The connect step on the connection's own thread: TCP, key exchange, then
// the server's key against the pins before anything else is sent.
Outcome connect_on(SshLink& link, const std::string& host, unsigned port, long timeout_secs,
                   const HostKeyPinning& pinning) {
    link.session = ssh_new();
    if (link.session == nullptr) return {Step::error, "cannot create an ssh session"};
    ssh_options_set(link.session, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(link.session, SSH_OPTIONS_PORT, &port);
    // The caller's limit ends a hanging connect first; the client's own,
    // a little later, only frees the thread.
    const long connect_secs = timeout_secs + 2;
    ssh_options_set(link.session, SSH_OPTIONS_TIMEOUT, &connect_secs);
    // Neither ~/.ssh/config nor known_hosts has a say: the pins decide.
    const int no = 0;
    ssh_options_set(link.session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    if (ssh_connect(link.session) != SSH_OK) return {Step::error, link.error_text()};
    // From here on the limit of the SSH steps; SFTP requests are bounded by
    // the session (see SftpSession::call).
    ssh_options_set(link.session, SSH_OPTIONS_TIMEOUT, &timeout_secs);
    link.keep_socket();
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(link.session, &raw) != SSH_OK) return {Step::error, link.error_text()};
    Key key(raw, &ssh_key_free);
    unsigned char* hash = nullptr;
    std::size_t hash_len = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) != 0)
        return {Step::error, "cannot read the server's key"};
    const std::string digest(reinterpret_cast<const char*>(hash), hash_len);
    ssh_clean_pubkey_hash(&hash);
    if (!pinning.check_presented_key(sha256_fingerprint(digest))) return {Step::refused, {}};
    return {Step::ok, {}};
}

Outcome auth_result(SshLink& link, int rc) {
    if (rc == SSH_AUTH_SUCCESS) return {Step::ok, {}};
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return {Step::refused, {}};
    return {Step::error, link.error_text()};
}

}  // namespace

std::vector<std::string> pinned_fingerprints(const core::HostKeys& keys) {
    std::vector<std::string> out;
    for (const auto& key : keys.keys()) out.push_back(core::normalize_fingerprint(key));
    return out;
}

std::string sha256_fingerprint(std::string_view digest) {
    std::string b64 = core::base64_encode(digest);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

bool HostKeyPinning::check_presented_key(std::string_view fingerprint) const {
    std::string normal = core::normalize_fingerprint(fingerprint);
    bool match = false;
    for (const auto& pin : pins)
        if (pin == normal) {
            match = true;
            break;
        }
    std::lock_guard lock(presented->mu);
    presented->fingerprint = std::move(normal);
    return match;
}

boost::asio::awaitable<OpenResult<std::unique_ptr<SftpSession>>> ssh_connect(const node_env::HttpEnv& env,
                                                                             const sftp::SftpConn& conn,
                                                                             std::chrono::seconds inactivity) {
    auto host = co_await conn::resolve_conn_refs(env, conn.host, "sftp host");
    if (!host) co_return open_failed(std::move(host.error().message));
    if (auto allowed = net::check_conn_host(env.host_allowlist, *host, "sftp host"); !allowed)
        co_return open_failed(std::move(allowed.error().message));
    auto username = co_await conn::resolve_conn_refs(env, conn.username, "sftp credentials");
    if (!username) co_return open_failed(std::move(username.error().message));
    std::optional<std::string> password, private_key, passphrase;
    for (auto [setting, out] : {std::pair{&conn.password, &password}, std::pair{&conn.private_key, &private_key},
                                std::pair{&conn.passphrase, &passphrase}}) {
        if (!*setting) continue;
        auto value = co_await conn::resolve_conn_refs(env, **setting, "sftp credentials");
        if (!value) co_return open_failed(std::move(value.error().message));
        *out = std::move(*value);
    }
    HostKeyPinning pinning;
    if (conn.host_key) pinning.pins = pinned_fingerprints(*conn.host_key);
    if (pinning.pins.empty()) co_return open_failed("sftp.host_key is required (host key pinning)");

    std::vector<std::string> credentials;
    for (const auto* value : {&password, &private_key, &passphrase})
        if (*value) credentials.push_back(**value);
    const auto timeout_secs = conn.effective_timeout_secs();
    const std::chrono::seconds limit(timeout_secs);
    const unsigned port = conn.effective_port();
    const std::string prefix = fmt::format("sftp {}:{}: ", *host, port);
    auto failed = [&](std::string message, bool redact, bool may_pass) -> OpenResult<std::unique_ptr<SftpSession>> {
        std::string text = prefix + message;
        if (redact) text = values::redact_with_values(std::move(text), credentials);
        return open_failed(std::move(text), may_pass);
    };
    // A peer that was unreachable, slow or went away may be back later; a
    // refused key or credential stays refused.
    auto transient = [&](std::string message, bool redact) { return failed(std::move(message), redact, true); };
    auto permanent = [&](std::string message, bool redact) { return failed(std::move(message), redact, false); };

    auto link = std::make_shared<SshLink>();
    // Only the connection's thread touches the link, so it is the one that
    // ends a connection left idle.
    auto thread = std::make_unique<OwnThread>(
        [idle = std::weak_ptr<SshLink>(link)] {
            if (auto held = idle.lock()) held->release();
        },
        inactivity);
    // The link lives as long as any job on its thread holds it, so an
    // abandoned step finishes without touching freed state.
    std::function<Outcome()> connect_step = [link, host = *host, port, timeout_secs, pinning] {
        return connect_on(*link, host, port, static_cast<long>(timeout_secs), pinning);
    };
    auto connected = co_await run_on<Outcome>(*thread, std::move(connect_step), limit);
    if (!connected) co_return transient(fmt::format("connect timed out after {}s", timeout_secs), false);
    if (connected->step != Step::ok) {
        std::string presented;
        {
            std::lock_guard lock(pinning.presented->mu);
            presented = pinning.presented->fingerprint;
        }
        if (!presented.empty() && std::find(pinning.pins.begin(), pinning.pins.end(), presented) == pinning.pins.end())
            co_return permanent(fmt::format("host key mismatch: the server presented {}, which is not one of the "
                                            "pinned fingerprints ({}); refusing to connect",
                                            presented, fmt::join(pinning.pins, ", ")),
                                false);
        co_return transient("connect failed: " + connected->text, true);
    }

    bool accepted = false;
    if (private_key) {
        auto key = std::make_shared<Key>(nullptr, &ssh_key_free);
        std::function<int()> read_key = [key, text = *private_key, passphrase] {
            ssh_key raw = nullptr;
            const int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase ? passphrase->c_str() : nullptr,
                                                         nullptr, nullptr, &raw);
            key->reset(raw);
            return rc;
        };
        auto read = co_await run_on<int>(*thread, std::move(read_key));
        if (!read || *read != SSH_OK)
            co_return permanent(
                "cannot read the private key: not a readable private key, or the passphrase is missing or wrong", true);
        std::function<Outcome()> key_auth = [link, key, user = *username] {
            return auth_result(*link, ssh_userauth_publickey(link->session, user.c_str(), key->get()));
        };
        auto auth = co_await run_on<Outcome>(*thread, std::move(key_auth), limit);
        if (!auth) co_return transient("authentication timed out", false);
        if (auth->step == Step::error) co_return transient("authentication failed: " + auth->text, true);
        accepted = auth->step == Step::ok;
    }
    if (!accepted && password) {
        std::function<Outcome()> password_auth = [link, user = *username, pass = *password] {
            return auth_result(*link, ssh_userauth_password(link->session, user.c_str(), pass.c_str()));
        };
        auto auth = co_await run_on<Outcome>(*thread, std::move(password_auth), limit);
        if (!auth) co_return transient("authentication timed out", false);
        if (auth->step == Step::error) co_return transient("authentication failed: " + auth->text, true);
        accepted = auth->step == Step::ok;
    }
    if (!accepted) {
        std::function<int()> disconnect = [link] {
            link->release();
            return 0;
        };
        co_await run_on<int>(*thread, std::move(disconnect));
        co_return permanent(fmt::format("authentication failed for user '{}' (wrong credentials, or the account may "
                                        "not use this method)",
                                        *username),
                            false);
    }
    std::function<Outcome()> start_sftp = [link] {
        link->sftp = sftp_new(link->session);
        if (link->sftp == nullptr) return Outcome{Step::error, link->error_text()};
        if (sftp_init(link->sftp) != SSH_OK) return Outcome{Step::error, link->error_text()};
        return Outcome{Step::ok, {}};
    };
    auto started = co_await run_on<Outcome>(*thread, std::move(start_sftp), limit);
    if (!started) co_return transient("starting the sftp subsystem timed out", false);
    if (started->step != Step::ok) co_return transient("cannot start the sftp subsystem: " + started->text, true);
    co_return std::make_unique<SftpSession>(std::move(link), std::move(thread), limit);
}

}  // namespace kelm::pipeline::remote_fs
