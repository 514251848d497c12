// The history of business events as the sink node writes it: `events.db`,
// one row per event id, the envelope's JSON sealed at rest under the master
// key. The process-wide store sits in a slot; a reader that finds it empty
// gets an in-memory database for the rest of the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "core/store_slot.hpp"
#include "events/business_event.hpp"
#include "secrets/master_key.hpp"

namespace kelm::db {
class Connection;
}

namespace kelm::events {

// The label the `json` column is sealed under.
inline constexpr std::string_view kEventJsonLabel = "events.json";
// Largest page a query answers.
inline constexpr std::uint64_t kMaxEventQueryLimit = 500;

// What a query selects; an empty text filters nothing.
struct EventQuery {
    std::optional<std::string> type;
    std::optional<std::string> subject;
    std::optional<std::string> correlation_id;
    std::optional<std::string> source;
    // 0 counts as 1, above 500 as 500.
    std::uint64_t limit = 100;
    // Inclusive bounds on `occurred_at`.
    std::optional<core::Instant> from;
    std::optional<core::Instant> to;
};

// What the sink node stores events through: the history below in the
// service, a scripted one in its tests.
class EventWriter {
public:
    virtual ~EventWriter() = default;
    // Blocking. True when stored, false when an event of that id is kept
    // already (the first copy is never replaced).
    virtual Result<bool> insert(const BusinessEvent& event) const = 0;
};

class EventStore final : public EventWriter {
public:
    // Applies the schema and, with a key, seals the plain rows in place.
    static Result<std::shared_ptr<EventStore>> open(std::shared_ptr<db::Connection> connection,
                                                    secrets::MasterKeyRef key);
    // Opens or creates the file (busy timeout, WAL), then `open`. A failed
    // open reads "open <path>" caused by SQLite's message.
    static Result<std::shared_ptr<EventStore>> open_file(const std::filesystem::path& path, secrets::MasterKeyRef key);
    // An SQLite ":memory:" database without a key.
    static Result<std::shared_ptr<EventStore>> in_memory();

    // Blocking, like every call below: run it on the pool for blocking work.
    Result<bool> insert(const BusinessEvent& event) const override;
    // The matching envelopes, newest `occurred_at` first (the later stored
    // first among equal times), each with `stored_at` set. A sealed row that
    // does not open fails the whole query with "event history: ...".
    Result<std::vector<nlohmann::json>> query(const EventQuery& filter) const;
    // Deletes every event that occurred before the cutoff; the count removed.
    Result<std::int64_t> purge_before(std::int64_t cutoff_ms) const;

    bool sealed() const { return key_ != nullptr; }

private:
    EventStore(std::shared_ptr<db::Connection> connection, secrets::MasterKeyRef key)
        : connection_(std::move(connection)), key_(std::move(key)) {}

    std::shared_ptr<db::Connection> connection_;
    secrets::MasterKeyRef key_;
};

core::StoreSlot<EventStore>& event_store_slot();
// The process-wide store; an empty slot first gets the in-memory store.
// Fails only when even that cannot be made ("in-memory sqlite", "event
// schema"), and the next call tries again.
Result<std::shared_ptr<EventStore>> event_store();

}  // namespace kelm::events
