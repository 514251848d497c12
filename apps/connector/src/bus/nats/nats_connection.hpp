// One NATS connection on nats.c, shared by the tasks of its owner: the
// telemetry sink and the JetStream ingest each open their own. The client
// makes the first connection and every reconnection in the background, so
// opening never waits for the server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nats/nats.h>

#include "core/error.hpp"

namespace kelm::bus {

class NatsClient {
public:
    explicit NatsClient(natsConnection* connection) : connection_(connection) {}
    ~NatsClient();
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    natsConnection* get() const { return connection_; }
    // The library gives up on a connection for good in a few cases (the
    // server refused the same credentials twice in a row, as one back before
    // its accounts are loaded does): a closed client never connects again,
    // and its holder makes a new one.
    bool closed() const;
    bool connected() const;
    // Releases every call blocked on the connection (a held pull among
    // them); the object stays usable until it is destroyed.
    void close();

private:
    natsConnection* connection_;
};

struct NatsConnectOptions {
    std::string url;
    // The name the client announces to the server.
    std::string name;
    std::optional<std::string> creds_file;
    // How long the background reconnection waits between attempts.
    std::chrono::milliseconds reconnect_wait{2000};
    // Starts the client; the library's own but in tests.
    std::function<natsStatus(natsConnection**, natsOptions*)> start = natsConnection_Connect;
    // How long the start is waited for: the client's own first attempt ends
    // at its 5 s connection time-out, and a second more lets it say so
    // itself rather than race the wait.
    std::chrono::milliseconds start_limit{6000};
    // How long reading the credentials file is waited for.
    std::chrono::milliseconds creds_limit{5000};
};

// Fails with "Failed to read NATS creds {path}: {why}" for an unreadable or
// incomplete credentials file, "Reading NATS creds {path} timed out" when
// reading it takes longer than its limit, "NATS connect failed ({url}): {why}" for an
// address the client cannot use and "NATS connect to {url} timed out" when
// the start is not done within its limit; a server that is down is no
// failure.
Result<std::shared_ptr<NatsClient>> connect_nats(const NatsConnectOptions& options);

// The server address (or comma-separated list) as logs and status show it:
// credentials masked, also in an entry written without its "nats://", which
// the client takes as one.
std::string shown_nats_url(std::string_view url);

// Checks what the client will read at connect time: the user JWT and the
// nkey seed, each between its marker lines.
Result<void> check_creds_file(const std::string& path);

// The client's text for a failed call: its last error when it has one for
// this status, else the status's own text.
std::string nats_error_text(natsStatus status);

// Runs one JetStream management step whose calls wait at most `seconds`
// (handed to `step` in milliseconds). Its error reads "{label}: {why}", an
// expiry "{label}: timed out after {seconds}s".
Result<void> run_step(std::string_view label, int seconds, const std::function<natsStatus(std::int64_t wait_ms)>& step);

}  // namespace kelm::bus
