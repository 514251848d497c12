// One record handed to the engine by a caller that waits, in the same
// exchange, for what became of it (ingest, webhooks, app actions): the
// verdict turned into a status and a result word, or "pending" when the
// bounded wait ended first.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/ack.hpp"
#include "engine/executor/ack_wait.hpp"
#include "engine/executor/executor.hpp"
#include "flow/records/frame.hpp"

namespace kelm::pipeline::executor {

// The longest any caller waits for a verdict, whatever it asked for.
inline constexpr std::chrono::milliseconds kMaxVerdictWait{120000};

struct IngestOutcome {
    // 200, 422, 503 or 202.
    std::uint16_t status = 202;
    // "done", "failed", "retry" or "pending".
    std::string result;
    // The acknowledgement's text for "failed" and "retry"; none otherwise.
    std::optional<std::string> error;
    // The record's output, only when capture was asked for and one was kept.
    std::optional<nlohmann::json> output;
    std::uint64_t invocation_id = 0;
    bool operator==(const IngestOutcome&) const = default;
};

// The status and word of a verdict: done 200, failed 422, retry (also an
// acknowledgement dropped unsettled) 503.
IngestOutcome outcome_of_verdict(core::AckVerdict verdict, std::uint64_t invocation_id, bool capture_output);

// Given, once the record is submitted, the call that ends the wait: for a
// caller that can go away (an HTTP client), to end it then. Taken by value:
// a coroutine outlives a reference's temporary.
using OnCallerGone = std::function<void(std::function<void()> end_wait)>;
// Given the wait on a record still running when the caller is answered
// "pending" (not when the caller went away), for one who must still hear how
// it ends.
using OnPending = std::function<void(AckWait still_running)>;

// Attaches a fresh acknowledgement (marked for capture when asked), submits
// the frame and waits at most `wait` (cut to two minutes) for its verdict.
// A refused submission is returned unchanged. Holds no lock while waiting;
// a record still running when the wait ends keeps running, watched by
// `on_pending` when given.
boost::asio::awaitable<std::expected<IngestOutcome, ExecutorError>> submit_and_await_ack(
    std::shared_ptr<PipelineExecutor> executor, records::Frame frame, std::chrono::milliseconds wait,
    bool capture_output, OnCallerGone on_caller_gone = {}, OnPending on_pending = {});

}  // namespace kelm::pipeline::executor
