// The lease as one key of a NATS JetStream key-value bucket: acquiring is
// an atomic create, renewing an update the server accepts only at the
// revision this process last wrote, and the bucket's max_age equals the
// lease TTL, so a key nobody renews disappears by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nats/nats.h>

#include "core/error.hpp"
#include "ha/lease_store.hpp"

namespace kelm::ha {

struct NatsLeaseSettings {
    std::string bucket;
    std::string key;
    // node id + "@" + a token made once per process, so a restarted process
    // does not take its predecessor's key for its own.
    std::string value;
    std::chrono::seconds ttl{15};
};

// The blocking side: nats.c calls, one at a time under the object's lock
// (a call the lease loop gave up on may still be running when the next
// one starts).
class NatsKvLease {
public:
    // `js` must outlive the object; `owner`, kept until the end, may hold it.
    NatsKvLease(jsCtx* js, NatsLeaseSettings settings, std::shared_ptr<void> owner = {});
    ~NatsKvLease();
    NatsKvLease(const NatsKvLease&) = delete;
    NatsKvLease& operator=(const NatsKvLease&) = delete;

    Result<bool> acquire();
    Result<bool> renew();
    void release();
    std::optional<std::string> holder();

private:
    Result<kvStore*> open_bucket();
    // The new revision; none when the key was not at `expected`.
    Result<std::optional<std::uint64_t>> put_at(std::uint64_t expected, bool delete_marker);

    std::shared_ptr<void> owner_;
    std::mutex mu_;
    jsCtx* js_;
    const NatsLeaseSettings settings_;
    kvStore* store_ = nullptr;
    std::optional<std::uint64_t> revision_;
};

// The lease loop's face of it: each call on a thread of its own.
std::unique_ptr<LeaseStore> nats_lease_store(std::shared_ptr<NatsKvLease> lease);

}  // namespace kelm::ha
