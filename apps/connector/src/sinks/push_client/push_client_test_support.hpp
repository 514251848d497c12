// Test helpers of the push client: a started client over a queue file (or
// the in-memory queue), settings aimed at a local receiver, records of a
// chosen machine or of a chosen serialised size, and a bounded wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "core/log_capture_test_support.hpp"
#include "core/machine_record.hpp"
#include "sinks/push_client/push_client.hpp"
#include "sinks/push_queue/push_queue_test_support.hpp"

namespace kelm::sinks::push_client::testing {

inline push::PushSettings settings_for(const std::string& endpoint) {
    push::PushSettings s;
    s.name = "line-1";
    s.push_endpoint = endpoint;
    s.hmac_secret = "shared-secret";
    return s;
}

inline std::shared_ptr<PushClient> start_client(push::PushSettings settings,
                                                std::shared_ptr<push_queue::PushQueue> queue,
                                                PushClientOptions options = {}) {
    options.writer.interval = std::chrono::milliseconds(20);
    auto client = PushClient::start(std::move(settings), std::move(queue), std::move(options));
    EXPECT_TRUE(client) << client.error().chain();
    return client ? *client : nullptr;
}

inline core::CanonicalMachineData record_of(const std::string& machine, std::int64_t second) {
    core::CanonicalMachineData r;
    r.source = "opcua";
    r.machine.id = machine;
    r.timestamp = core::Instant::from_unix_millis(1'700'000'000'000 + second * 1000);
    return r;
}

// A record whose serialised form is exactly `bytes` long (at least the size
// of an empty record).
inline core::CanonicalMachineData record_of_size(std::size_t bytes) {
    auto r = record_of("m", 0);
    const std::size_t base = core::encode_record_json(r).value().size();
    r.metadata["pad"] = nlohmann::json(std::string());
    const std::size_t with_pad = core::encode_record_json(r).value().size();
    if (bytes > with_pad) r.metadata["pad"] = nlohmann::json(std::string(bytes - with_pad, 'p'));
    EXPECT_GE(bytes, base);
    return r;
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline bool has_line(const core::test_support::LogCapture& log, const std::string& line) {
    for (const auto& l : log.lines())
        if (l.find(line) != std::string::npos) return true;
    return false;
}

}  // namespace kelm::sinks::push_client::testing
