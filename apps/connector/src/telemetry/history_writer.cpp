// The history writer's queue, its consumer loop and the row of a record.
#include "telemetry/history_writer.hpp"

#include <exception>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/instant.hpp"
#include "core/machine_record.hpp"
#include "core/module_logger.hpp"
#include "secrets/sealed.hpp"

namespace kelm::telemetry {

namespace {

// Only the record text is weighed, not the row's other fields. A flush request weighs 0, so it can
// be kept out by the message count but not by the byte limit.
std::size_t weight_of(const HistoryMessage& message) {
    const auto* row = std::get_if<TelemetryRow>(&message);
    return row ? row->data_json.size() : 0;
}

}  // namespace

// The weight is taken before the message is moved into the queue, as it could not be read from it
// afterwards.
HistoryQueue::Push HistoryQueue::try_push(HistoryMessage message) {
    const std::size_t weight = weight_of(message);
    {
        std::lock_guard lock(mu_);
        if (closed_) return Push::closed;
        if (!room_for(weight)) return Push::full;
        bytes_ += weight;
        items_.push_back(std::move(message));
    }
    // One message can serve one waiting consumer, so one wake-up is enough; it comes after the
    // lock is released so the woken thread need not wait for it.
    readable_.notify_one();
    return Push::ok;
}

bool HistoryQueue::push_wait(HistoryMessage message) {
    const std::size_t weight = weight_of(message);
    {
        std::unique_lock lock(mu_);
        // Closing also ends the wait; otherwise a producer facing a full queue nobody drains would
        // never return.
        writable_.wait(lock, [&] { return closed_ || room_for(weight); });
        if (closed_) return false;
        bytes_ += weight;
        items_.push_back(std::move(message));
    }
    readable_.notify_one();
    return true;
}

std::optional<HistoryMessage> HistoryQueue::pop_wait() {
    std::unique_lock lock(mu_);
    readable_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // After the wait, an empty queue can only mean a closed one, which is the consumer's signal to
    // finish.
    if (items_.empty()) return std::nullopt;
    HistoryMessage m = std::move(items_.front());
    items_.pop_front();
    // Weighed from the message just taken out, so exactly what its push added is subtracted.
    bytes_ -= weight_of(m);
    lock.unlock();
    // All producers are woken because their rows differ in size: the one woken alone might not fit
    // while another would.
    writable_.notify_all();
    return m;
}

std::optional<HistoryMessage> HistoryQueue::try_pop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    HistoryMessage m = std::move(items_.front());
    items_.pop_front();
    bytes_ -= weight_of(m);
    lock.unlock();
    writable_.notify_all();
    return m;
}

void HistoryQueue::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    // Everyone is woken: consumers to drain what is left, producers to give up.
    readable_.notify_all();
    writable_.notify_all();
}

void HistoryWriter::run(HistoryQueue& queue, const BatchInsert& insert) {
    auto log = core::module_logger("kelm_loom::storage");
    std::vector<TelemetryRow> batch;
    std::vector<FlushReply> replies;
    batch.reserve(kMaxBatch);
    auto sort = [&](HistoryMessage&& m) {
        if (auto* row = std::get_if<TelemetryRow>(&m)) {
            batch.push_back(std::move(*row));
        } else {
            replies.push_back(std::move(std::get<FlushReply>(m)));
        }
    };
    while (auto first = queue.pop_wait()) {
        sort(std::move(*first));
        // Only rows count towards the limit. A flush request behind exactly 1000 rows waits for
        // the next round, still after those rows.
        while (batch.size() < kMaxBatch) {
            auto more = queue.try_pop();
            if (!more) break;
            sort(std::move(*more));
        }
        if (!batch.empty()) {
            // An exception must not leave this loop, or the flush requests gathered here would go
            // unanswered and later rows unwritten.
            try {
                if (auto r = insert(batch); !r) {
                    log->warn("Local history write failed ({} rows lost): {}", batch.size(), r.error().message);
                }
            } catch (const std::exception& e) {
                log->warn("Local history writer task failed: {}", e.what());
            } catch (...) {
                log->warn("Local history writer task failed: {}", "unknown failure");
            }
        }
        // Reached after a failed insert too: the answer means the rows were handed over, not that
        // they were stored.
        for (auto& reply : replies) reply->set_value();
        batch.clear();
        replies.clear();
    }
}

Result<TelemetryRow> telemetry_row_from_record(const core::CanonicalMachineData& record,
                                               const secrets::MasterKey* key) {
    auto json = core::encode_record_json(record);
    // A record that cannot be encoded gives the encoder's error and no row.
    if (!json) return fail(std::move(json.error()));
    TelemetryRow row;
    row.device_id = record.machine.id;
    row.source = record.source;
    row.timestamp = core::format_rfc3339_offset(record.timestamp);
    row.state = fmt::format("\"{}\"", core::run_state_as_str(record.status.state));
    row.data_json =
        key != nullptr ? secrets::seal_text(key->data_key, key->key_id, kTelemetryDataLabel, *json) : std::move(*json);
    row.ts_ms = record.timestamp.unix_millis();
    return row;
}

}  // namespace kelm::telemetry
