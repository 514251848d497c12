// The newest record seen per source and machine, for the flow editor's
// last-record look-up and "Test with last record". A machine's entry is
// refreshed at most once a second, and at most 4096 pairs and 64 MiB of
// records are kept, so the store stays cheap on the hot path and bounded
// against many machine ids and large records.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/text.hpp"
#include "engine/executor/compiled_pipeline.hpp"
#include "flow/records/shared_value.hpp"

namespace kelm::pipeline::executor {

// The newest record a match pattern covers: its pair as "{source}:{machine
// id}", the record and when it was stored (Unix milliseconds).
struct NewestRecord {
    std::string key;
    records::SharedValue record;
    std::int64_t ts_ms = 0;
};

class LastRecords {
public:
    static constexpr std::int64_t kRefreshMs = 1000;
    static constexpr std::size_t kMaxPairs = 4096;
    // What the stored records may weigh together (`core::json_value_weight`).
    // A record that does not fit is not kept: a new pair is not stored, a
    // known one keeps its previous record.
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

    explicit LastRecords(std::size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

    // Offers a record received at `now_ms` (wall clock, Unix milliseconds).
    void offer(std::string_view source, std::string_view machine_id, const records::SharedValue& value,
               std::int64_t now_ms);
    // The same, now.
    void offer(std::string_view source, std::string_view machine_id, const records::SharedValue& value);

    // The stored record of the pair, if any.
    std::optional<records::SharedValue> get(std::string_view source, std::string_view machine_id) const;

    // The newest stored record among the pairs `pattern` covers: "*" every
    // pair, "{source}:*" every machine of that source, "{source}:{machine
    // id}" that pair; a pattern without ':' covers none. Of records stored
    // in the same millisecond, any one may be given.
    std::optional<NewestRecord> newest_matching(std::string_view pattern) const;

private:
    struct Entry {
        std::atomic<std::int64_t> updated_ms{0};
        mutable std::mutex mu;
        records::SharedValue value;
        std::size_t weight = 0;  // under `mu`
    };

    // Counts `weight` in place of `replaced` when it fits the budget.
    bool take_room(std::size_t replaced, std::size_t weight);

    mutable std::shared_mutex mu_;
    core::TextMap<core::TextMap<std::unique_ptr<Entry>>> by_source_;
    std::size_t pairs_ = 0;
    std::size_t max_bytes_;
    std::atomic<std::size_t> bytes_{0};
};

}  // namespace kelm::pipeline::executor
