// The webhook sources of the running flow, by webhook name, as the hook
// receiver looks them up, and the counters of every name installed since the
// service started. Counters outlive deploys: a hook that is removed and added
// again goes on with its old counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "sources/webhook/webhook_check.hpp"

namespace kelm::pipeline::executor {

// What the receiver counts per webhook name, shared by all its calls, and
// its last refusal.
struct WebhookCounters {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> bad_signature{0};
    std::atomic<std::uint64_t> ip_denied{0};
    std::atomic<std::uint64_t> too_large{0};
    std::atomic<std::uint64_t> bad_body{0};
    std::atomic<std::uint64_t> unrouted{0};
    std::atomic<std::uint64_t> backpressured{0};
    // Unix milliseconds of the last submitted record; 0 before the first.
    std::atomic<std::int64_t> last_accepted{0};

    void set_last_reject(std::string text) {
        std::lock_guard lock(reject_mu_);
        last_reject_ = std::move(text);
    }
    std::optional<std::string> last_reject() const {
        std::lock_guard lock(reject_mu_);
        return last_reject_;
    }

private:
    mutable std::mutex reject_mu_;
    std::optional<std::string> last_reject_;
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
