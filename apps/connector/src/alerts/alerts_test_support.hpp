// Shared by the alert tests: a registry of its own whose clock the test
// moves, whose outside facts (SIEM, insight store) the test sets and whose
// dispatched alerts are kept.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "alerts/alerts_registry.hpp"

namespace kelm::alerts::test_support {

// The registry's hooks capture their own shared_ptr copies of this state, not the struct itself,
// so they stay valid for as long as the registry holds them.
struct TestRegistry {
    // 2026-01-05T12:00:00Z.
    static constexpr std::int64_t kStart = 1767614400000;

    std::unique_ptr<AlertsRegistry> registry = std::make_unique<AlertsRegistry>();
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(kStart);
    // Open by default, so alerts_handle gives the default Alerter (300 s window) without a test
    // installing one.
    std::shared_ptr<std::atomic<bool>> store_open = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> siem_on = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<core::Alert>> sent = std::make_shared<std::vector<core::Alert>>();

    explicit TestRegistry(bool keep_dispatched = true) {
        registry->now_ms = [now = now] { return now->load(); };
        registry->insight_store_open = [open = store_open] { return open->load(); };
        registry->siem_alerts_on = [on = siem_on] { return on->load(); };
        // When false the override stays null and dispatched alerts take the registry's real path;
        // take_sent then returns nothing.
        if (keep_dispatched)
            registry->dispatch_override = [mutex = mutex, sent = sent](core::Alert alert) {
                std::lock_guard lock(*mutex);
                sent->push_back(std::move(alert));
            };
    }
    AlertsRegistry& operator*() { return *registry; }
    AlertsRegistry* operator->() { return registry.get(); }
    void advance_secs(std::int64_t secs) { *now += secs * 1000; }
    // Empties the list as it reads it, so each call shows just the alerts dispatched since the one
    // before.
    std::vector<core::Alert> take_sent() {
        std::lock_guard lock(*mutex);
        return std::exchange(*sent, {});
    }
};

inline std::string detail_of(const core::Alert& alert, std::string_view key) {
    for (const auto& [k, v] : alert.details)
        if (k == key) return v;
    return "<none>";
}

}  // namespace kelm::alerts::test_support
