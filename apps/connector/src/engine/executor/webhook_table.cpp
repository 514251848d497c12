/*
 * Publishes the webhooks as an immutable map behind a shared pointer. An install builds the next
 * map aside and swaps the pointer, so lookups wait only for the swap, and a reader keeps the entry
 * or map it got across later installs.
 */
#include "engine/executor/webhook_table.hpp"

namespace kelm::pipeline::executor {

// Starts with an empty map, not null, since `find` dereferences the pointer unchecked.
WebhookTable::WebhookTable() : installed_(std::make_shared<const Installed>()) {}

void WebhookTable::install(std::vector<sources::webhook::WebhookRoute> routes) {
    std::shared_ptr<const Installed> old;
    {
        std::lock_guard counters_lock(counters_mu_);
        auto next = std::make_shared<Installed>();
        next->reserve(routes.size());
        for (auto& route : routes) {
            // A new name gets a null pointer here and is filled below; a known one shares its
            // existing counters with the new entry.
            auto& counters = counters_[route.name];
            if (!counters) counters = std::make_shared<WebhookCounters>();
            auto entry = std::make_shared<const InstalledWebhook>(InstalledWebhook{std::move(route), counters});
            next->insert_or_assign(entry->route.name, std::move(entry));
        }
        std::unique_lock lock(installed_mu_);
        old = std::exchange(installed_, std::move(next));
    }
    // The old map goes outside the locks.
}

std::shared_ptr<const InstalledWebhook> WebhookTable::find(std::string_view name) const {
    std::shared_lock lock(installed_mu_);
    auto hit = installed_->find(name);
    return hit == installed_->end() ? nullptr : hit->second;
}

std::shared_ptr<const WebhookTable::Installed> WebhookTable::installed() const {
    std::shared_lock lock(installed_mu_);
    return installed_;
}

}  // namespace kelm::pipeline::executor
