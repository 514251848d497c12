#include "bus/nats/nats_connection.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "privacy/url_redaction.hpp"

namespace kelm::bus {
namespace {

// The text between "-----BEGIN {what}-----" and the next "-----END" line,
// trimmed; empty when the block is missing.
std::string marked_block(const std::string& text, std::string_view what) {
    const std::string begin = fmt::format("-----BEGIN {}-----", what);
    const auto at = text.find(begin);
    if (at == std::string::npos) return {};
    const auto body = at + begin.size();
    const auto end = text.find("-----END", body);
    if (end == std::string::npos) return {};
    // The end marker may carry more dashes than the begin marker.
    const std::string out = text.substr(body, end - body);
    const auto first = out.find_first_not_of(" \t\r\n-");
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of(" \t\r\n-");
    return out.substr(first, last - first + 1);
}

void on_connected(natsConnection*, void*) {}

// `work` on a thread of its own, waited for at most `limit`: its result, or
// none when the limit passed first; `discard` gets a result that came late.
// The client makes its first attempt, the name lookup included, on the
// starting thread even when it retries in the background, and a credentials
// file may sit on a mount that hangs: either would hold the caller (a sink's
// first send, the lease at start-up) without limit.
template <class T>
std::optional<T> within(std::chrono::milliseconds limit, std::function<T()> work,
                        std::function<void(T&)> discard = {}) {
    struct Pending {
        std::mutex mu;
        std::condition_variable done_cv;
        std::optional<T> result;
        bool abandoned = false;
    };
    auto pending = std::make_shared<Pending>();
    std::thread([pending, work = std::move(work), discard = std::move(discard)] {
        T result = work();
        std::lock_guard lock(pending->mu);
        if (pending->abandoned) {
            if (discard) discard(result);
            return;
        }
        pending->result = std::move(result);
        pending->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(pending->mu);
    if (!pending->done_cv.wait_for(lock, limit, [&] { return pending->result.has_value(); })) {
        pending->abandoned = true;
        return std::nullopt;
    }
    return std::move(pending->result);
}

struct StartOutcome {
    natsStatus status = NATS_OK;
    natsConnection* connection = nullptr;
    // The client's text of a failure, read on the thread that failed: the
    // library keeps its last error per thread.
    std::string why;
};

}  // namespace

NatsClient::~NatsClient() {
    natsConnection_Destroy(connection_);
}

void NatsClient::close() {
    natsConnection_Close(connection_);
}

bool NatsClient::closed() const {
    return natsConnection_IsClosed(connection_);
}

bool NatsClient::connected() const {
    return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

std::string nats_error_text(natsStatus status) {
    // The thread's last error stays until another replaces it: only one of
    // this status tells about this failure.
    natsStatus of = NATS_OK;
    const char* last = nats_GetLastError(&of);
    if (last && *last && of == status) return last;
    return natsStatus_GetText(status);
}

Result<void> check_creds_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("loading creds file '{}': {}", path, std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    if (marked_block(content, "NATS USER JWT").empty()) return fail("cannot parse user JWT from the credentials file");
    if (marked_block(content, "USER NKEY SEED").empty()) return fail("cannot parse nkey from the credentials file");
    return {};
}

std::string shown_nats_url(std::string_view url) {
    // Entries written without their scheme read as the client takes them.
    if (url.find("://") != std::string_view::npos) return privacy::redact_url(url, false);
    constexpr std::string_view kScheme = "nats://";
    return privacy::redact_url(std::string(kScheme) + std::string(url), false).substr(kScheme.size());
}

Result<std::shared_ptr<NatsClient>> connect_nats(const NatsConnectOptions& options) {
    auto log = core::module_logger("kelm_loom::adapters::nats");
    const std::string shown = shown_nats_url(options.url);
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s != NATS_OK) return fail(fmt::format("NATS connect failed ({}): {}", shown, nats_error_text(s)));
    // Shared with the start, which may outlive this call.
    std::shared_ptr<natsOptions> owned(opts, natsOptions_Destroy);

    if (options.creds_file) {
        log->info("Connecting to NATS {} with creds {}", shown, *options.creds_file);
        // The client reads the file again on every connect; reading it here
        // turns a bad file into a clear error at once.
        std::optional<Result<void>> checked;
        try {
            checked = within<Result<void>>(options.creds_limit,
                                           [path = *options.creds_file] { return check_creds_file(path); });
        } catch (const std::system_error& e) {
            return fail(fmt::format("Failed to read NATS creds {}: {}", *options.creds_file, e.what()));
        }
        if (!checked) return fail(fmt::format("Reading NATS creds {} timed out", *options.creds_file));
        if (!*checked)
            return fail(fmt::format("Failed to read NATS creds {}: {}", *options.creds_file, checked->error().message));
        s = natsOptions_SetUserCredentialsFromFiles(opts, options.creds_file->c_str(), nullptr);
        if (s != NATS_OK)
            return fail(fmt::format("Failed to read NATS creds {}: {}", *options.creds_file, nats_error_text(s)));
    } else {
        log->info("Connecting to NATS {}", shown);
    }
    s = natsOptions_SetURL(opts, options.url.c_str());
    if (s == NATS_OK) s = natsOptions_SetName(opts, options.name.c_str());
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 5000);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, options.reconnect_wait.count());
    // The first connection is made in the background like a reconnection;
    // without a connected callback the client would retry synchronously.
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, true, &on_connected, nullptr);
    if (s != NATS_OK) return fail(fmt::format("NATS connect failed ({}): {}", shown, nats_error_text(s)));

    std::optional<StartOutcome> started;
    try {
        started = within<StartOutcome>(
            options.start_limit,
            [start = options.start, owned] {
                StartOutcome out;
                out.status = start(&out.connection, owned.get());
                if (out.status != NATS_OK && out.status != NATS_NOT_YET_CONNECTED) out.why = nats_error_text(out.status);
                return out;
            },
            [](StartOutcome& late) {
                if (late.connection) natsConnection_Destroy(late.connection);
            });
    } catch (const std::system_error& e) {
        return fail(fmt::format("NATS connect failed ({}): {}", shown, e.what()));
    }
    if (!started) return fail(fmt::format("NATS connect to {} timed out", shown));
    if (started->status != NATS_OK && started->status != NATS_NOT_YET_CONNECTED) {
        if (started->connection) natsConnection_Destroy(started->connection);
        return fail(fmt::format("NATS connect failed ({}): {}", shown, started->why));
    }
    return std::make_shared<NatsClient>(started->connection);
}

Result<void> run_step(std::string_view label, int seconds, const std::function<natsStatus(std::int64_t)>& step) {
    const natsStatus s = step(static_cast<std::int64_t>(seconds) * 1000);
    if (s == NATS_OK) return {};
    if (s == NATS_TIMEOUT) return fail(fmt::format("{}: timed out after {}s", label, seconds));
    return fail(fmt::format("{}: {}", label, nats_error_text(s)));
}

}  // namespace kelm::bus
