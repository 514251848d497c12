// The run-time dedupe node: renders a key from each record; the first record
// with a key passes and holds a claim on it, later ones are dropped while
// the key is remembered. A key is remembered only once the record holding
// its claim has settled successfully, so a failed record leaves it free for
// the sender's retry; a record that meets another's claim in flight waits
// for that record's outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/ack.hpp"
#include "core/error.hpp"
#include "flow/dedupe_store/dedupe_store.hpp"
#include "nodes/dedupe/dedupe_node_check.hpp"
#include "flow/records/engine_handle.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::dedupe {

// Why a record could not claim its key.
struct DedupeError {
    enum class Kind : std::uint8_t { in_flight, store };
    Kind kind = Kind::in_flight;
    std::string message;  // the store's error, for Kind::store

    // "another record with the same key is still being processed", or
    // "dedupe store error: {message}".
    std::string text() const;
};

// The claim a passing record carries until it settles: success commits the
// key until its expiry, anything else (or a guard dropped unsettled) only
// releases the claim so a waiting record may take the key.
class ClaimGuard {
public:
    // The key is remembered for `ttl_ms` from the moment the record has
    // settled, however long its downstream took.
    ClaimGuard(std::shared_ptr<dedupe_store::DedupeStore> store, std::string scope, std::string stored_key,
               std::int64_t ttl_ms, std::string node_id);
    ClaimGuard(const ClaimGuard&) = delete;
    ClaimGuard& operator=(const ClaimGuard&) = delete;
    ~ClaimGuard();

    // Once; later calls do nothing. Blocking SQLite work on success.
    void settle(core::AckOutcome outcome);
    void release();

private:
    std::shared_ptr<dedupe_store::DedupeStore> store_;
    std::string scope_;
    std::string stored_key_;
    std::int64_t ttl_ms_;
    std::string node_id_;
    std::atomic<bool> settled_{false};
};

// A waiting record gives up this long before its invocation's deadline, so
// that it is answered as busy (a retry the sender can act on) rather than cut
// off by the engine's own bound at the same instant.
inline constexpr std::chrono::milliseconds kDedupeWaitMargin{25};

class DedupeNode final : public records::PipelineNode {
public:
    // `store` is the process-wide store, or why it could not be had (then
    // every record is answered with a retry). `blocking` is the pool the
    // store's work runs on; unset: on the caller's thread.
    DedupeNode(std::string id, PreparedDedupeSettings settings, OnMissing on_missing,
               Result<std::shared_ptr<dedupe_store::DedupeStore>> store, boost::asio::any_io_executor blocking = {});

    std::string_view kind() const override { return "dedupe"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;
    // The handle is a records::EngineHandle; a later one replaces the first.
    void attach(std::shared_ptr<void> handle) override {
        handle_ = std::static_pointer_cast<records::EngineHandle>(std::move(handle));
    }

private:
    // What claiming a key came to: the claim, a duplicate, or the error.
    struct Claimed {
        std::shared_ptr<ClaimGuard> guard;
        bool duplicate = false;
        std::optional<DedupeError> error;
    };
    boost::asio::awaitable<records::NodeOutcome> dry_run(records::Frame frame, std::string key, std::string stored,
                                                         records::TestRecorder& recorder) const;
    boost::asio::awaitable<Claimed> claim(std::string stored, std::chrono::steady_clock::time_point until,
                                          dedupe_store::ClaimOwner owner) const;

    std::string id_;
    PreparedDedupeSettings settings_;
    OnMissing on_missing_;
    Result<std::shared_ptr<dedupe_store::DedupeStore>> store_;
    boost::asio::any_io_executor blocking_;
    std::shared_ptr<records::EngineHandle> handle_;
};

}  // namespace kelm::pipeline::nodes::dedupe
