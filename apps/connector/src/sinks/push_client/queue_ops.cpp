/*
 * Adapts the SQLite push queue to the two queue interfaces the push protocol code works against.
 * The sending side pages through ready rows and then acknowledges them or moves them to the dead
 * letters. The batching side hands waiting records to an envelope builder that runs inside the
 * store's sealing transaction. Both sides convert types and pass errors on, and the rows and
 * counters stay in the store.
 */
#include "sinks/push_client/queue_ops.hpp"

#include "core/instant.hpp"

namespace kelm::sinks::push_client {

Result<std::vector<push::QueuedPush>> SenderQueue::fetch_ready(std::size_t limit, std::int64_t after_id) {
    auto rows = queue_->fetch_ready(static_cast<std::int64_t>(limit), after_id);
    if (!rows) return fail(std::move(rows.error()));
    std::vector<push::QueuedPush> out;
    out.reserve(rows->size());
    // The kind crosses over as its bare number, so both PushRowKind enums have to give a kind the
    // same value.
    for (auto& row : *rows)
        out.push_back({row.id, std::move(row.payload), static_cast<push::PushRowKind>(row.kind), row.enqueued_ms});
    return out;
}

Result<std::uint64_t> SenderQueue::ready_through(std::int64_t id) {
    return queue_->ready_through(id);
}

Result<void> SenderQueue::ack(std::span<const std::int64_t> ids) {
    return queue_->ack(ids);
}

// Stops at the first failure and keeps what was moved before it: with ids 4, 5, 6 and an error on
// 5, row 4 is already a dead letter and row 6 is untouched.
Result<void> SenderQueue::move_to_dead(std::span<const std::int64_t> ids, std::optional<std::uint16_t> status,
                                       std::string_view reason) {
    // The worker moves one row at a time; each move is its own transaction.
    for (auto id : ids)
        if (auto moved = queue_->move_to_dead(id, status, reason); !moved) return moved;
    return {};
}

std::int64_t BatchingQueue::pending_records() const {
    return queue_.counters().pending.load();
}

Result<push::SealOutcome> BatchingQueue::seal_batch(push::BatchFormat format, std::uint64_t max_records,
                                                    std::string connector_name) {
    // The store calls this while it holds the connection with a transaction open, so the sequence
    // numbers drawn here are committed or rolled back together with the batch.
    auto build = [&](std::span<const push_queue::WaitingRecord> waiting,
                     const push_queue::NextSequence& next) -> std::optional<push_queue::BatchContents> {
        std::vector<push::PendingRecord> records;
        records.reserve(waiting.size());
        for (const auto& w : waiting) records.push_back({w.id, w.text});
        const push::NextSequence sequence = [&next]() -> Result<std::uint64_t> {
            auto n = next();
            if (!n) return fail(std::move(n.error()));
            return static_cast<std::uint64_t>(*n);
        };
        push::BatchBuild built = format == push::BatchFormat::kelmdesk
                                     ? push::build_kelmdesk_batch(records, sequence, core::Instant::now())
                                     : push::build_hmac_batch(connector_name, records, sequence);
        // Giving none makes the store roll back and report zero taken, so the caller sees an
        // outcome of (0, 0) and not an error.
        if (!built.ok) return std::nullopt;
        push_queue::BatchContents contents;
        for (auto& e : built.envelopes)
            contents.envelopes.push_back(
                {static_cast<push_queue::PushRowKind>(static_cast<std::int64_t>(e.kind)), std::move(e.text)});
        for (auto& u : built.unsendable) contents.unsendable.push_back({std::move(u.ids), std::move(u.reason)});
        return contents;
    };
    // Naming the type picks the overload that passes row ids, which the unsendable groups need.
    auto sealed = queue_.seal_batch(push_queue::IdBatchBuilder(build), max_records);
    if (!sealed) return fail(std::move(sealed.error()));
    return push::SealOutcome{sealed->taken, sealed->envelopes};
}

void BatchingQueue::batch_sealed() {
    // The callback may be empty, and calling an empty std::function throws.
    if (sealed_) sealed_();
}

Result<std::uint64_t> BatchingQueue::release_pending() {
    return queue_.release_pending();
}

}  // namespace kelm::sinks::push_client
