/*
 * Deletes expired events on a timer and, at start-up, opens the event database, places it in a
 * slot and starts that timer. The order matters: the task is made after the slot has accepted the
 * store, so retention runs on the store that readers get.
 */
#include "events/event_retention.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"

namespace kelm::events {

namespace {

}  // namespace

EventRetentionTask::EventRetentionTask(std::shared_ptr<const EventStore> store, std::chrono::milliseconds period,
                                       Clock now)
    : task_(period, core::PeriodicTask::Pace::fixed_delay,
            [store = std::move(store), now = std::move(now)](std::stop_token) {
                // The clock is read anew in each run, so the cutoff moves along with time: now
                // minus 7,776,000,000 ms.
                const std::int64_t cutoff =
                    now().unix_millis() - std::chrono::duration_cast<std::chrono::milliseconds>(kEventRetention).count();
                auto removed = store->purge_before(cutoff);
                // A failed purge is just logged; the task goes on and the next period tries again.
                if (!removed) {
                    core::module_logger("kelm_loom::events::store")
                        ->warn("event history retention failed: {}", removed.error().chain());
                } else if (*removed > 0) {
                    core::module_logger("kelm_loom::events::store")
                        ->info("event history retention: removed {} events", *removed);
                }
            }) {}

std::shared_ptr<EventRetentionTask> install_event_store(const std::filesystem::path& data_dir) {
    return install_event_store(data_dir, secrets::master_key(), event_store_slot());
}

std::shared_ptr<EventRetentionTask> install_event_store(const std::filesystem::path& data_dir,
                                                        secrets::MasterKeyRef key, core::StoreSlot<EventStore>& slot) {
    // Checked before the file is opened, so a second install does not touch events.db.
    if (slot.filled()) return nullptr;
    auto store = EventStore::open_file(data_dir / "events.db", std::move(key));
    if (!store) {
        core::module_logger("kelm_loom::events::store")
            ->error("event history unavailable ({}): events are kept in memory until restart", store.error().chain());
        return nullptr;
    }
    // A reader that forced the in-memory store meanwhile keeps it.
    if (!slot.set(*store)) return nullptr;
    // The task shares ownership of the store, which therefore lives at least as long as the purges
    // that use it.
    return std::make_shared<EventRetentionTask>(std::move(*store));
}

}  // namespace kelm::events
