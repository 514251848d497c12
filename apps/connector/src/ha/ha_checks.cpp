// Checks of an enabled `ha` section: the lease timing, the names the lease
// store accepts, and which of the stores on offer serves.
#include <fmt/format.h>

#include "core/text.hpp"
#include "ha/ha_settings.hpp"

namespace kelm::ha {
namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_valid_bucket(std::string_view bucket) {
    if (bucket.empty()) return false;
    for (char c : bucket) {
        if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

bool is_valid_kv_key(std::string_view key) {
    // An empty token ("a..b") makes a subject no server answers: every
    // lease call would fail, and no node would ever lead.
    if (key.empty() || key.front() == '.' || key.back() == '.' || key.find("..") != std::string_view::npos)
        return false;
    for (char c : key) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '=' && c != '_') return false;
    }
    return true;
}

}  // namespace

Result<void> HaConfig::validate(LeaseStores stores) const {
    if (!enabled) return {};
    const std::uint64_t ttl = lease_ttl_secs;
    const std::uint64_t renew = effective_renew_secs();
    if (ttl < 2) return fail(fmt::format("ha.lease_ttl_secs must be >= 2 (got {})", ttl));
    if (renew == 0) return fail("ha.renew_secs must be >= 1");
    if (renew >= ttl) {
        return fail(fmt::format("ha.renew_secs ({}) must be smaller than ha.lease_ttl_secs ({})", renew, ttl));
    }
    // Compared in 128 bits: a TTL near the top of the range must not wrap.
    if (static_cast<unsigned __int128>(renew) * 4 >= static_cast<unsigned __int128>(ttl) * 3) {
        return fail(fmt::format(
            "ha.renew_secs ({}) must be below 3/4 of ha.lease_ttl_secs ({}), the self-fencing point", renew, ttl));
    }
    if (node_id && core::is_blank(*node_id)) return fail("ha.node_id must not be empty");
    if (!is_valid_bucket(bucket)) {
        return fail(fmt::format("ha.bucket '{}' may only use letters, digits, '-' and '_'", bucket));
    }
    if (!is_valid_kv_key(key)) return fail(fmt::format("ha.key '{}' is not a valid KV key", key));
    if (auto chosen = check_backend(stores); !chosen) return fail(std::move(chosen.error()));
    return {};
}

Result<LeaseBackend> HaConfig::check_backend(LeaseStores stores) const {
    if (!enabled) return fail("ha is not enabled");
    switch (backend) {
        case HaBackend::nats:
            if (stores.nats) return LeaseBackend::nats;
            return fail("ha.backend: nats needs an enabled `nats:` section (url, creds)");
        case HaBackend::postgres:
            if (stores.postgres) return LeaseBackend::postgres;
            return fail("ha.backend: postgres needs an enabled `postgres:` section with a url");
        case HaBackend::auto_select: break;
    }
    if (stores.nats) return LeaseBackend::nats;
    if (stores.postgres) return LeaseBackend::postgres;
    return fail(
        "ha.enabled needs a lease store: enable the `nats:` section (JetStream KV) or the `postgres:` section "
        "(advisory lock), in a build with the matching feature");
}

}  // namespace kelm::ha
