#include "engine/executor/last_records.hpp"

#include <fmt/format.h>

#include "core/instant.hpp"
#include "core/machine_record_weight.hpp"

namespace kelm::pipeline::executor {

namespace {

// A connector record not yet turned into JSON is weighed as it is.
std::size_t weight_of(const records::SharedValue& value) {
    if (const auto* record = value.pending_record()) return core::machine_record_weight(*record);
    return core::json_value_weight(value.get());
}

}  // namespace

bool LastRecords::take_room(std::size_t replaced, std::size_t weight) {
    auto held = bytes_.load(std::memory_order_relaxed);
    do {
        if (held - replaced + weight > max_bytes_) return false;
    } while (!bytes_.compare_exchange_weak(held, held - replaced + weight, std::memory_order_relaxed));
    return true;
}

void LastRecords::offer(std::string_view source, std::string_view machine_id, const records::SharedValue& value,
                        std::int64_t now_ms) {
    {
        std::shared_lock lock(mu_);
        if (auto src = by_source_.find(source); src != by_source_.end()) {
            if (auto hit = src->second.find(machine_id); hit != src->second.end()) {
                Entry& entry = *hit->second;
                auto last = entry.updated_ms.load(std::memory_order_relaxed);
                // One of several concurrent refreshes wins; the others are
                // within the second it started. A clock set back refreshes
                // at once rather than after the time it went back.
                if ((now_ms - last >= kRefreshMs || now_ms < last) &&
                    entry.updated_ms.compare_exchange_strong(last, now_ms, std::memory_order_relaxed)) {
                    const auto weight = weight_of(value);
                    // The old record is released outside the lock.
                    records::SharedValue old = value;
                    std::lock_guard entry_lock(entry.mu);
                    if (!take_room(entry.weight, weight)) return;
                    entry.weight = weight;
                    std::swap(entry.value, old);
                }
                return;
            }
        }
        // At the cap a new pair is refused here, before it is weighed or the
        // exclusive lock is taken: records of unknown machines keep coming.
        if (pairs_ >= kMaxPairs) return;
    }
    const auto weight = weight_of(value);
    std::unique_lock lock(mu_);
    if (pairs_ >= kMaxPairs) return;
    auto known = by_source_.find(source);
    // Another writer may have made the pair meanwhile: it was just refreshed.
    if (known != by_source_.end() && known->second.contains(machine_id)) return;
    if (!take_room(0, weight)) return;
    auto& machines = known != by_source_.end() ? known->second : by_source_[std::string(source)];
    auto entry = std::make_unique<Entry>();
    entry->updated_ms.store(now_ms, std::memory_order_relaxed);
    entry->value = value;
    entry->weight = weight;
    machines.emplace(std::string(machine_id), std::move(entry));
    ++pairs_;
}

void LastRecords::offer(std::string_view source, std::string_view machine_id, const records::SharedValue& value) {
    offer(source, machine_id, value, core::Instant::now().unix_millis());
}

std::optional<records::SharedValue> LastRecords::get(std::string_view source, std::string_view machine_id) const {
    std::shared_lock lock(mu_);
    auto src = by_source_.find(source);
    if (src == by_source_.end()) return std::nullopt;
    auto hit = src->second.find(machine_id);
    if (hit == src->second.end()) return std::nullopt;
    std::lock_guard entry_lock(hit->second->mu);
    return hit->second->value;
}

std::optional<NewestRecord> LastRecords::newest_matching(std::string_view pattern) const {
    std::optional<NewestRecord> newest;
    const auto consider = [&newest](std::string_view source, std::string_view machine_id, const Entry& entry) {
        const auto ts = entry.updated_ms.load(std::memory_order_relaxed);
        if (newest && ts <= newest->ts_ms) return;
        std::lock_guard entry_lock(entry.mu);
        newest = NewestRecord{fmt::format("{}:{}", source, machine_id), entry.value, ts};
    };
    const auto colon = pattern.find(':');
    if (pattern != "*" && colon == std::string_view::npos) return std::nullopt;
    const auto source = pattern.substr(0, colon);
    const auto machine_id = colon == std::string_view::npos ? std::string_view() : pattern.substr(colon + 1);

    std::shared_lock lock(mu_);
    if (pattern == "*") {
        for (const auto& [src, machines] : by_source_)
            for (const auto& [machine, entry] : machines) consider(src, machine, *entry);
        return newest;
    }
    const auto src = by_source_.find(source);
    if (src == by_source_.end()) return std::nullopt;
    if (machine_id == "*") {
        for (const auto& [machine, entry] : src->second) consider(source, machine, *entry);
    } else if (const auto hit = src->second.find(machine_id); hit != src->second.end()) {
        consider(source, machine_id, *hit->second);
    }
    return newest;
}

}  // namespace kelm::pipeline::executor
