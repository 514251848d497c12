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

// A client start handed to a thread of its own. The client makes its first
// attempt, the name lookup included, on the starting thread even when it
// retries in the background, so a name that never resolves would hold the
// caller (a sink's first send, the lease at start-up) without limit.
struct PendingStart {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    natsStatus status = NATS_OK;
    natsConnection* connection = nullptr;
};

// The start's status and connection, or none when `limit` passed first;
// a start that ends later destroys what it made.
std::optional<std::pair<natsStatus, natsConnection*>> start_within(
    const std::function<natsStatus(natsConnection**, natsOptions*)>& start,
    std::shared_ptr<natsOptions> opts, std::chrono::milliseconds limit) {
    auto pending = std::make_shared<PendingStart>();
    std::thread([pending, start, opts] {
        natsConnection* connection = nullptr;
        const natsStatus status = start(&connection, opts.get());
        std::lock_guard lock(pending->mu);
        if (pending->abandoned) {
            if (connection) natsConnection_Destroy(connection);
            return;
        }
        pending->status = status;
        pending->connection = connection;
        pending->done = true;
        pending->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(pending->mu);
    if (!pending->done_cv.wait_for(lock, limit, [&] { return pending->done; })) {
        pending->abandoned = true;
        return std::nullopt;
    }
    return std::pair{pending->status, pending->connection};
}

}  // namespace

NatsClient::~NatsClient() {
    natsConnection_Destroy(connection_);
}

void NatsClient::close() {
    natsConnection_Close(connection_);
}

bool NatsClient::connected() const {
    return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

std::string nats_error_text(natsStatus status) {
    const char* last = nats_GetLastError(nullptr);
    if (last && *last) return last;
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

Result<std::shared_ptr<NatsClient>> connect_nats(const NatsConnectOptions& options) {
    auto log = core::module_logger("kelm_loom::adapters::nats");
    const std::string shown = privacy::redact_url(options.url, false);
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s != NATS_OK) return fail(fmt::format("NATS connect failed ({}): {}", shown, nats_error_text(s)));
    // Shared with the start, which may outlive this call.
    std::shared_ptr<natsOptions> owned(opts, natsOptions_Destroy);

    if (options.creds_file) {
        log->info("Connecting to NATS {} with creds {}", shown, *options.creds_file);
        // The client reads the file again on every connect; reading it here
        // turns a bad file into a clear error at once.
        if (auto checked = check_creds_file(*options.creds_file); !checked)
            return fail(fmt::format("Failed to read NATS creds {}: {}", *options.creds_file, checked.error().message));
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

    std::optional<std::pair<natsStatus, natsConnection*>> started;
    try {
        started = start_within(options.start, owned, options.start_limit);
    } catch (const std::system_error& e) {
        return fail(fmt::format("NATS connect failed ({}): {}", shown, e.what()));
    }
    if (!started) return fail(fmt::format("NATS connect to {} timed out", shown));
    natsConnection* connection = started->second;
    s = started->first;
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
        if (connection) natsConnection_Destroy(connection);
        return fail(fmt::format("NATS connect failed ({}): {}", shown, nats_error_text(s)));
    }
    return std::make_shared<NatsClient>(connection);
}

Result<void> run_step(std::string_view label, int seconds, const std::function<natsStatus(std::int64_t)>& step) {
    const natsStatus s = step(static_cast<std::int64_t>(seconds) * 1000);
    if (s == NATS_OK) return {};
    if (s == NATS_TIMEOUT) return fail(fmt::format("{}: timed out after {}s", label, seconds));
    return fail(fmt::format("{}: {}", label, nats_error_text(s)));
}

}  // namespace kelm::bus
