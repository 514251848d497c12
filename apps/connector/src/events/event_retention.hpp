// Keeping the event history to 90 days of business time, and the start-up
// step that puts `events.db` into the process-wide slot with its retention.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/instant.hpp"
#include "core/periodic_task.hpp"
#include "events/event_store.hpp"

namespace kelm::events {

// Counted from `occurred_at`, not from when the event was stored.
inline constexpr std::chrono::seconds kEventRetention{7'776'000};
inline constexpr std::chrono::seconds kEventRetentionPeriod{3600};

// Purges once at start and then once per period, each wait starting when
// the previous run ended; logs only when rows went or the purge failed.
class EventRetentionTask {
public:
    using Clock = std::function<core::Instant()>;
    explicit EventRetentionTask(std::shared_ptr<const EventStore> store,
                                std::chrono::milliseconds period = kEventRetentionPeriod,
                                Clock now = core::Instant::now);

    // Runs finished so far.
    std::uint64_t runs() const { return task_.runs(); }
    void stop() { task_.stop(); }

private:
    core::PeriodicTask task_;
};

// Opens `<data_dir>/events.db` with the process-wide master key into the
// slot and starts its retention, which runs for as long as the task is held.
// An unopenable file is logged and leaves the slot to its in-memory store;
// a slot filled already keeps its store. Null when no task was started.
std::shared_ptr<EventRetentionTask> install_event_store(const std::filesystem::path& data_dir);
// The same with the key and slot given.
std::shared_ptr<EventRetentionTask> install_event_store(const std::filesystem::path& data_dir,
                                                        secrets::MasterKeyRef key, core::StoreSlot<EventStore>& slot);

}  // namespace kelm::events
