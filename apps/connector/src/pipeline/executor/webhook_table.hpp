// The webhook sources of the running flow, by webhook name, as the hook
// receiver looks them up, and the counters of every name installed since the
// service started. Counters outlive deploys: a hook that is removed and added
// again goes on with its old counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "sources/webhook/webhook_check.hpp"

namespace kelm::pipeline::executor {

// What the receiver counts per webhook name; it adds the detail of its
// refusals beside these.
struct WebhookCounters {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused{0};
};

struct InstalledWebhook {
    sources::webhook::WebhookRoute route;
    std::shared_ptr<WebhookCounters> counters;
};

class WebhookTable {
public:
    using Installed = core::TextMap<std::shared_ptr<const InstalledWebhook>>;

    WebhookTable();

    // Replaces every installed webhook with `routes`; a later route of the
    // same name replaces an earlier one. Callers serialise installs.
    void install(std::vector<sources::webhook::WebhookRoute> routes);

    // The installed webhook of `name`, or null (an unknown hook).
    std::shared_ptr<const InstalledWebhook> find(std::string_view name) const;
    // The whole installed map as one install left it.
    std::shared_ptr<const Installed> installed() const;

private:
    // Taken before `installed_mu_` when both are held.
    std::mutex counters_mu_;
    core::TextMap<std::shared_ptr<WebhookCounters>> counters_;

    mutable std::shared_mutex installed_mu_;
    std::shared_ptr<const Installed> installed_;
};

}  // namespace kelm::pipeline::executor
