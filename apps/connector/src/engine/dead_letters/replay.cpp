/*
 * Puts a dead letter's stored record back into the running flow and writes on the letter what came
 * of it. The replay coroutine claims and reads the letter, hands a marked frame to the executor,
 * waits for the verdict and records the caller's answer. The verdict itself is written on a second
 * path, from the acknowledgement's settle hook through the gate that both paths share. That path
 * needs no waiting caller, so a record settling late still updates its letter.
 */
#include "engine/dead_letters/replay.hpp"

#include <functional>
#include <initializer_list>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "db/connection.hpp"
#include "engine/dead_letters/store_task.hpp"
#include "engine/executor/ack_wait.hpp"
#include "flow/records/frame.hpp"
#include "flow/store/trace_db.hpp"
#include "flow/store/trace_store.hpp"
#include "privacy/masking.hpp"

namespace kelm::pipeline::dead_letters {

namespace asio = boost::asio;
using store::DeadLetter;
using store::DeadLetterError;

namespace {

// The first of the documents that is present.
const nlohmann::json* first_present(std::initializer_list<const std::optional<nlohmann::json>*> documents) {
    // Presence is all that counts: a stored JSON null is taken too. The pointer leads into the
    // caller's optional, so the letter must outlive its use.
    for (const auto* document : documents)
        if (document->has_value()) return &**document;
    return nullptr;
}

DeadLetterError refused_text(const ResubmitError& error, const DeadLetter& letter) {
    switch (error.kind) {
        case ResubmitError::Kind::NoRoute:
            return DeadLetterError::invalid(
                fmt::format("no flow source serves '{}:{}' any more: replay into a node instead", letter.source,
                            letter.machine_id));
        case ResubmitError::Kind::NodeNotDeployed:
            return DeadLetterError::invalid(fmt::format("no deployed node '{}' to replay into", error.node_id));
        case ResubmitError::Kind::JoinStart:
            return DeadLetterError::invalid(
                fmt::format("from '{}' the record would reach join '{}' by one branch and merge alone; replay it "
                            "from the source",
                            error.node_id, error.join_id));
        case ResubmitError::Kind::ShutDown: break;
    }
    return DeadLetterError::invalid("the pipeline executor is shut down");
}

}  // namespace

// Named rather than file-local: the replay's coroutine frame holds it.
namespace replay_detail {

// Between the settle hook and the replay. A frame the executor refuses is
// dropped with its acknowledgement, which then settles retry: that is no
// replayed record, so nothing may be written for it. The hook therefore
// holds back a verdict that comes before the executor's answer, writes it
// once the frame was accepted and forgets it when it was refused. The
// letter's claim is let go after the verdict is written (or at the refusal),
// so that the next replay reads the letter's new status.
class SettleGate {
public:
    SettleGate(store::DeadLetterStore store, std::int64_t id, store::DeadLetterActor actor, ReplayClaims::Claim claim)
        : store_(std::move(store)), id_(id), actor_(std::move(actor)), claim_(std::move(claim)) {}

    // A verdict can arrive from inside resubmit: a Done then stays in early_ until accepted()
    // writes it. The lock covers just the choice, so the database write in finish() runs without
    // it.
    void settled(core::AckOutcome verdict) {
        {
            std::lock_guard lock(mu_);
            if (state_ == State::Refused) return;
            if (state_ == State::Submitting) {
                early_ = verdict;
                return;
            }
        }
        finish(verdict);
    }

    // State and early verdict change hands under one lock, so a verdict racing with the acceptance
    // is written once: either it was stored before and is written here, or it finds Accepted and
    // writes itself.
    void accepted() {
        std::optional<core::AckOutcome> early;
        {
            std::lock_guard lock(mu_);
            state_ = State::Accepted;
            early = early_;
        }
        if (early) finish(*early);
    }

    void refused() {
        // Declared before the lock and so destroyed after it: the claim is released with mu_ free.
        // An early verdict is left unread.
        std::optional<ReplayClaims::Claim> claim;
        std::lock_guard lock(mu_);
        state_ = State::Refused;
        claim.swap(claim_);
    }

private:
    enum class State { Submitting, Accepted, Refused };

    void finish(core::AckOutcome verdict) {
        replay_settled(store_, id_, actor_, verdict);
        std::optional<ReplayClaims::Claim> claim;
        std::lock_guard lock(mu_);
        claim.swap(claim_);
    }

    const store::DeadLetterStore store_;
    const std::int64_t id_;
    const store::DeadLetterActor actor_;
    std::mutex mu_;
    State state_ = State::Submitting;
    std::optional<core::AckOutcome> early_;
    std::optional<ReplayClaims::Claim> claim_;
};

}  // namespace replay_detail

asio::awaitable<std::expected<ReplayOutcome, DeadLetterError>> replay(ReplayRequest request) {
    const std::int64_t id = request.id;
    // Claimed before the letter is read: a replay that finds it free reads
    // the status the previous one left.
    auto claim = request.claims->try_claim(id);
    // The returns between here and the gate destroy the local claim, which frees the letter.
    if (!claim) co_return std::unexpected(DeadLetterError::conflict_worded(std::string(kBeingReplayedText)));

    // Work handed to the pool is named, never a temporary: GCC 12 mis-moves
    // class temporaries handed by value inside a co_await expression.
    std::function<store::DeadLetterResult()> read_letter = [store = request.store, id] { return store.get_locked(id); };
    auto read = co_await run_store_task(request.store.trace_store(), std::move(read_letter));
    if (!read) co_return std::unexpected(storage_task_failed(read.error()));
    if (!*read) co_return std::unexpected(std::move(read->error()));
    const DeadLetter letter = std::move(**read);
    if (letter.status != store::kStatusOpen) co_return std::unexpected(DeadLetterError::conflict(letter.status));

    std::string label;
    std::optional<std::string> start_node;
    const nlohmann::json* record = nullptr;
    if (request.target.kind == ReplayTarget::Kind::Source) {
        label = "source";
        // An origin, edited or not, comes before either value: with an origin A and an edited
        // value B, a replay from the source sends A.
        record = first_present({&letter.edited_origin, &letter.origin, &letter.edited_value, &letter.value});
    } else {
        if (request.target.node) {
            start_node = *request.target.node;
        } else if (!letter.node_id.empty()) {
            start_node = letter.node_id;
        } else {
            co_return std::unexpected(
                DeadLetterError::invalid("this dead letter predates node tracking: name the node to replay into"));
        }
        label = "node:" + *start_node;
        record = first_present({&letter.edited_value, &letter.value});
    }
    if (record == nullptr) co_return std::unexpected(DeadLetterError::invalid("dead letter has no record"));
    // Tested ahead of the object check, so a truncated record gets the advice to edit it, whatever
    // its JSON type.
    if (store::is_truncated_marker(*record))
        co_return std::unexpected(DeadLetterError::invalid(
            "the stored record was too large and is truncated: correct it (edit) before replaying"));
    // Adding the mark needs an object: nlohmann's operator[] with a string key throws on arrays,
    // strings and numbers.
    if (!record->is_object()) co_return std::unexpected(DeadLetterError::invalid("the record is not a JSON object"));

    nlohmann::json marked = *record;
    // Overwrites a mark left by an earlier replay: replaying letter 12 gives dead_letter_id 12
    // even if the stored record says 7.
    marked["_replay"] = {{"dead_letter_id", id}, {"at", core::format_rfc3339_seconds(core::Instant::now())}};
    auto frame = records::Frame::make(std::move(marked), letter.source, letter.machine_id);
    // A timestamp that does not parse leaves the one the new frame already has.
    if (auto received = core::parse_rfc3339_strict(letter.frame_ts)) frame.ts = *received;
    frame.replay_of = id;
    if (start_node) {
        if (const auto* origin = first_present({&letter.edited_origin, &letter.origin}))
            frame.origin = records::SharedValue(*origin);
    }

    auto [ack, receiver] = core::Ack::create();
    // The claim moves into the gate: from here on a refusal or a written verdict frees it, no
    // longer the end of this coroutine.
    auto gate = std::make_shared<replay_detail::SettleGate>(request.store, id, request.actor, std::move(*claim));
    // Hooks run in the order they were added: the outcome is on the letter
    // before the waiter wakes.
    ack.on_settle([gate](core::AckOutcome verdict) { gate->settled(verdict); });
    // Hook and waiter are both set up before the ack moves into the frame, since it may settle
    // before resubmit returns.
    executor::AckWait verdict_wait(ack, std::move(receiver));
    frame.ack = std::move(ack);

    std::optional<std::string> pipeline_key;
    if (!letter.pipeline.empty()) pipeline_key = letter.pipeline;
    auto queued = co_await request.executor->resubmit(std::move(frame), std::move(pipeline_key), start_node);
    if (!queued) {
        gate->refused();
        co_return std::unexpected(refused_text(queued.error(), letter));
    }
    // Must follow a successful resubmit: without it the gate would keep the verdict in early_ and
    // never write it.
    gate->accepted();

    // "pending" stands if the wait runs out. With a wait of 10 s and a record settling after 12 s,
    // the caller hears "pending" at 10 s; the hook updates the letter and frees the claim at 12 s.
    ReplayOutcome outcome{.id = id, .result = "pending", .invocation_id = *queued, .target = std::move(label)};
    if (auto verdict = co_await verdict_wait.wait(request.wait)) {
        outcome.result = std::string(core::ack_outcome_as_str(verdict->outcome));
        // Masked here, before the text is copied to the reply, the letter and the audit entry.
        if (verdict->outcome != core::AckOutcome::Done && verdict->error)
            outcome.error = privacy::redact_text(std::move(*verdict->error));
    }

    std::function<bool()> bookkeeping = [store = request.store, actor = request.actor, outcome] {
        record_replay_result(store, actor, outcome.target, outcome.result, outcome.error, outcome.id,
                             outcome.invocation_id);
        return true;
    };
    auto recorded = co_await run_store_task(request.store.trace_store(), std::move(bookkeeping));
    // The record is in the flow by now, so this error speaks of the bookkeeping and not of the
    // replay.
    if (!recorded) co_return std::unexpected(storage_task_failed(recorded.error()));
    co_return outcome;
}

// Writes directly rather than through run_store_task, so it blocks the thread that settles the ack
// but does not depend on the pool running a task.
void replay_settled(const store::DeadLetterStore& store, std::int64_t id, const store::DeadLetterActor& actor,
                    core::AckOutcome verdict) {
    auto& traces = store.trace_store();
    // One lock for the whole function: db.changes() must count the rows of this update and not
    // those of another thread's statement.
    auto db = traces.connection().lock_ignoring_poison();
    const auto now = store::table_timestamp(core::Instant::now());
    const auto failed = [id](const Error& error) {
        core::module_logger("kelm_loom::pipeline::dlq")
            ->error("dead letter #{}: recording the replay outcome failed: {}", id, error.chain());
    };
    if (verdict == core::AckOutcome::Done) {
        // The status test leaves a letter resolved in the meantime as it is. An open one with
        // attempts 2 goes to 3, and ?1 fills both timestamps.
        auto update = db.prepare(
            "UPDATE pipeline_dead_letters SET status = 'replayed', resolved_at = ?1, attempts = attempts + 1, "
            "last_attempt_at = ?1, last_result = 'replayed' WHERE id = ?2 AND status = 'open'");
        if (!update) return failed(update.error());
        update->bind_view(1, now).bind(2, id);
        if (auto ran = update->run(); !ran) return failed(ran.error());
        // A letter no longer open keeps the trail of what it became.
        if (db.changes() != 1) return;
        if (auto audited = store::DeadLetterStore::append_audit(db, traces.master_key(), actor, "replay_done", id,
                                                                nlohmann::json::object());
            !audited)
            failed(audited.error());
        return;
    }
    // The letter stays open and can be replayed again; two failures in a row take attempts from 0
    // to 2.
    auto update = db.prepare(
        "UPDATE pipeline_dead_letters SET attempts = attempts + 1, last_attempt_at = ?1, last_result = ?2 "
        "WHERE id = ?3 AND status = 'open'");
    if (!update) return failed(update.error());
    update->bind_view(1, now)
        .bind_view(2, verdict == core::AckOutcome::Failed ? "replay failed" : "replay failed, retryable")
        .bind(3, id);
    if (auto ran = update->run(); !ran) failed(ran.error());
}

void record_replay_result(const store::DeadLetterStore& store, const store::DeadLetterActor& actor,
                          std::string_view target, std::string_view result, const std::optional<std::string>& error,
                          std::int64_t id, std::uint64_t invocation_id) {
    // The settle hook wrote its general wording before the caller got the verdict; this replaces
    // it with the actual text. A pending or done result has no error and skips the step.
    if (error) {
        auto db = store.trace_store().connection().lock_ignoring_poison();
        // Only a note on the letter: a failure here leaves the audit entry
        // to tell the outcome.
        if (auto update =
                db.prepare("UPDATE pipeline_dead_letters SET last_result = ?1 WHERE id = ?2 AND status = 'open'")) {
            const auto text = "replay failed: " + store::bounded_text(*error);
            update->bind_view(1, text).bind(2, id);
            (void)update->run();
        }
    }
    // Runs for pending results too; without an error the key stays in the entry as null.
    store::record_dead_letter_audit(store, actor, "replay", id,
                                    {{"target", target},
                                     {"result", result},
                                     {"error", error ? nlohmann::json(*error) : nlohmann::json()},
                                     {"invocation_id", invocation_id}});
}

}  // namespace kelm::pipeline::dead_letters
