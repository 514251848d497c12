/*
 * Keeps one process-wide copy of the settings behind a reader-writer lock, so readers can copy it
 * concurrently while an installation has it alone.
 */
#include "finance/settings_holder.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace kelm::finance {
namespace {

struct SettingsHolder {
    std::shared_mutex lock;
    std::optional<FinanceConfig> config;
};

SettingsHolder& settings_holder() {
    static SettingsHolder holder;
    return holder;
}

}  // namespace

FinanceConfig finance_settings() {
    auto& holder = settings_holder();
    std::shared_lock read(holder.lock);
    return holder.config.value_or(FinanceConfig{});
}

bool install_finance_settings(FinanceConfig config) {
    auto& holder = settings_holder();
    std::unique_lock write(holder.lock);
    // Tested under the same exclusive lock as the assignment, so two racing callers cannot both
    // install.
    if (holder.config) return false;
    holder.config = std::move(config);
    return true;
}

}  // namespace kelm::finance
