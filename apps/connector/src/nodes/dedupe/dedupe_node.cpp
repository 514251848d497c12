#include "nodes/dedupe/dedupe_node.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "flow/dedupe_store/dedupe_key.hpp"
#include "flow/model/trace_status.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/on_pool.hpp"
#include "flow/records/trace_step.hpp"

namespace kelm::pipeline::nodes::dedupe {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using dedupe_store::DedupeClaim;
using dedupe_store::DedupeStore;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr std::string_view kDryRunNote = "a dry run never claims, commits or drops: the record continues";

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

// One look at the store: the key is remembered, free (and now claimed), or
// claimed by another record still in flight.
struct Attempt {
    std::shared_ptr<ClaimGuard> guard;
    std::shared_ptr<DedupeClaim> other;
    bool duplicate = false;
    std::optional<std::string> store_error;
};

// The check of `seen` and the entry of the claim share one hold of the
// store, so two records with the same key never both pass.
Attempt attempt_claim(const std::shared_ptr<DedupeStore>& store, const std::string& scope, const std::string& stored,
                      std::int64_t ttl_ms, const std::string& node_id, const dedupe_store::ClaimOwner& owner) {
    Attempt attempt;
    const std::int64_t now = core::Instant::now().unix_millis();
    auto held = store->lock();
    if (!held) {
        attempt.store_error = held.error().chain();
        return attempt;
    }
    auto seen = held->is_seen(scope, stored, now);
    if (!seen) {
        attempt.store_error = seen.error().chain();
    } else if (*seen) {
        attempt.duplicate = true;
    } else if (auto mine = held->in_flight(scope, stored); mine && mine->owner().same_record(owner)) {
        // Another part of this same record holds the key (a map gave it two
        // copies, or a message matched two devices): its outcome settles only
        // with this part's, so waiting would never end. The copy is the
        // duplicate.
        attempt.duplicate = true;
    } else if (held->claim(scope, stored, owner)) {
        held->unlock();
        // Owned from here, so a step abandoned before it answers still
        // releases the claim.
        attempt.guard = std::make_shared<ClaimGuard>(store, scope, stored, ttl_ms, node_id);
    } else {
        attempt.other = held->in_flight(scope, stored);
    }
    return attempt;
}

// Waits until the other record's claim is finished (true) or `until`
// passes (false), holding no thread and no lock meanwhile.
asio::awaitable<bool> wait_for_claim(const std::shared_ptr<DedupeClaim>& other,
                                     std::chrono::steady_clock::time_point until) {
    const auto executor = co_await asio::this_coro::executor;
    auto signal = std::make_shared<Signal>(executor, 1);
    // Weakly: a waiter that gave up is gone, and its event loop may be too,
    // by the time a long claim finishes.
    other->on_finished([weak = std::weak_ptr<Signal>(signal)] {
        if (const auto alive = weak.lock()) alive->try_send(boost::system::error_code{});
    });
    asio::steady_timer timer(executor, until);
    const auto first = co_await (signal->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
}

records::NodeOutcome step_failed(records::Frame frame, std::string_view node_id, std::string message) {
    records::trace_node_step(frame, node_id, "dedupe", "out", model::TraceStatus::Fail, message);
    return records::outcome::Retry{std::move(message), std::move(frame.trace)};
}

records::NodeOutcome passed(records::Frame frame, std::string_view node_id,
                            std::optional<std::string> message = std::nullopt) {
    records::trace_node_step(frame, node_id, "dedupe", "out", model::TraceStatus::Ok, std::move(message));
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    return records::outcome::Continue{std::move(out)};
}

}  // namespace

std::string DedupeError::text() const {
    if (kind == Kind::in_flight) return "another record with the same key is still being processed";
    return fmt::format("dedupe store error: {}", message);
}

ClaimGuard::ClaimGuard(std::shared_ptr<DedupeStore> store, std::string scope, std::string stored_key,
                       std::int64_t ttl_ms, std::string node_id)
    : store_(std::move(store)),
      scope_(std::move(scope)),
      stored_key_(std::move(stored_key)),
      ttl_ms_(ttl_ms),
      node_id_(std::move(node_id)) {}

ClaimGuard::~ClaimGuard() {
    release();
}

void ClaimGuard::settle(core::AckOutcome outcome) {
    if (settled_.exchange(true)) return;
    if (outcome == core::AckOutcome::Done) {
        const std::int64_t now = core::Instant::now().unix_millis();
        dedupe_store::commit_dedupe_key(*store_, scope_, stored_key_, now, saturating_add(now, ttl_ms_), node_id_);
    } else {
        store_->release(scope_, stored_key_);
    }
}

void ClaimGuard::release() {
    if (settled_.exchange(true)) return;
    store_->release(scope_, stored_key_);
}

DedupeNode::DedupeNode(std::string id, PreparedDedupeSettings settings, OnMissing on_missing,
                       Result<std::shared_ptr<DedupeStore>> store, boost::asio::any_io_executor blocking)
    : id_(std::move(id)),
      settings_(std::move(settings)),
      on_missing_(on_missing),
      store_(std::move(store)),
      blocking_(std::move(blocking)) {}

asio::awaitable<records::NodeOutcome> DedupeNode::process(records::Frame frame, records::StepContext& ctx) const {
    auto key = settings_.key.render(frame.value.get());
    if (!key) {
        auto missing = fmt::format("dedupe key: `${{{}}}` is missing or not a scalar in the record", key.error().path);
        if (on_missing_ == OnMissing::pass)
            co_return passed(std::move(frame), id_, fmt::format("{}; passed without deduplication", missing));
        records::trace_node_step(frame, id_, "dedupe", "out", model::TraceStatus::Fail, missing);
        co_return records::outcome::Fail{std::move(missing), std::move(frame.trace)};
    }
    if (!store_) {
        co_return step_failed(std::move(frame), id_,
                              DedupeError{DedupeError::Kind::store, store_.error().chain()}.text());
    }
    std::string stored = dedupe_store::hash_dedupe_key((*store_)->master_key().get(), *key);
    if (ctx.recorder != nullptr)
        co_return co_await dry_run(std::move(frame), std::move(*key), std::move(stored), *ctx.recorder);

    const auto until = ctx.deadline - kDedupeWaitMargin;
    const dedupe_store::ClaimOwner owner{ctx.record_ack != nullptr ? ctx.record_ack->record_id() : 0,
                                         frame.invocation_id};
    auto claimed = co_await claim(std::move(stored), until, owner);
    if (claimed.guard) {
        records::trace_node_step(frame, id_, "dedupe", "out", model::TraceStatus::Ok);
        // Committing is SQLite work too; a release only takes the lock.
        auto hook = [guard = std::move(claimed.guard), pool = blocking_](core::AckOutcome outcome) {
            if (outcome != core::AckOutcome::Done || !pool) {
                guard->settle(outcome);
                return;
            }
            asio::post(pool, [guard, outcome] { guard->settle(outcome); });
        };
        std::vector<records::Frame> out;
        out.push_back(std::move(frame));
        co_return records::outcome::ContinueAfter{std::move(hook), std::move(out)};
    }
    if (claimed.duplicate) {
        if (handle_) handle_->count_duplicate();
        records::trace_node_step(
            frame, id_, "dedupe", "out", model::TraceStatus::Drop,
            fmt::format("duplicate: key '{}' was already processed", dedupe_store::preview_dedupe_key(*key)));
        co_return records::outcome::Drop{std::move(frame.trace)};
    }
    const auto& error = *claimed.error;
    if (error.kind == DedupeError::Kind::in_flight) {
        co_return step_failed(
            std::move(frame), id_,
            fmt::format("key '{}': {}; retry later", dedupe_store::preview_dedupe_key(*key), error.text()));
    }
    co_return step_failed(std::move(frame), id_, error.text());
}

// The store's statements are synchronous SQLite work and a step runs on an
// event-loop thread, so they go to the pool for blocking work.
asio::awaitable<DedupeNode::Claimed> DedupeNode::claim(std::string stored, std::chrono::steady_clock::time_point until,
                                                       dedupe_store::ClaimOwner owner) const {
    const auto ttl_ms = static_cast<std::int64_t>(settings_.ttl.count()) * 1000;
    for (;;) {
        // A named job rather than a temporary: the job outlives the await
        // on the pool, never the coroutine's frame.
        const auto job = [store = *store_, scope = settings_.scope, stored, ttl_ms, id = id_, owner] {
            return attempt_claim(store, scope, stored, ttl_ms, id, owner);
        };
        Attempt attempt;
        if (blocking_) {
            attempt = co_await records::on_pool(blocking_, job);
        } else {
            attempt = job();
        }
        Claimed claimed;
        if (attempt.guard) {
            claimed.guard = std::move(attempt.guard);
            co_return claimed;
        }
        if (attempt.duplicate) {
            claimed.duplicate = true;
            co_return claimed;
        }
        if (attempt.store_error) {
            claimed.error = DedupeError{DedupeError::Kind::store, std::move(*attempt.store_error)};
            co_return claimed;
        }
        const bool finished = co_await wait_for_claim(attempt.other, until);
        if (!finished) {
            claimed.error = DedupeError{DedupeError::Kind::in_flight, {}};
            co_return claimed;
        }
    }
}

asio::awaitable<records::NodeOutcome> DedupeNode::dry_run(records::Frame frame, std::string key, std::string stored,
                                                          records::TestRecorder& recorder) const {
    // A store error counts as not remembered: the dry run only reports.
    const auto job = [store = *store_, scope = settings_.scope, stored = std::move(stored)] {
        auto held = store->lock();
        if (!held) return false;
        auto remembered = held->is_seen(scope, stored, core::Instant::now().unix_millis());
        return remembered && *remembered;
    };
    bool seen = false;
    if (blocking_) {
        seen = co_await records::on_pool(blocking_, job);
    } else {
        seen = job();
    }
    recorder.record_sink_effect(
        id_, "dedupe",
        nlohmann::json{
            {"already_seen", seen}, {"key", std::move(key)}, {"scope", settings_.scope}, {"note", kDryRunNote}});
    co_return passed(std::move(frame), id_);
}

}  // namespace kelm::pipeline::nodes::dedupe
