#include "ha/nats_lease.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "bus/nats/nats_connection.hpp"
#include "core/module_logger.hpp"
#include "core/utf8.hpp"
#include "ha/blocking_lease_store.hpp"

namespace kelm::ha {
namespace {

// The latest entry of the key, a delete or purge marker included; none when
// the key has no entry. Read from the stream itself: the client's read of a
// key hides a marker, and with it the revision a create must expect.
struct Entry {
    std::string value;
    std::uint64_t revision = 0;
    bool marker = false;
};

Result<std::optional<Entry>> latest(jsCtx* js, const std::string& bucket, const std::string& key) {
    natsMsg* msg = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetLastMsg(&msg, js, ("KV_" + bucket).c_str(), ("$KV." + bucket + "." + key).c_str(),
                                       nullptr, &code);
    if (s == NATS_NOT_FOUND || code == JSNoMessageFoundErr) return std::optional<Entry>{};
    if (s != NATS_OK) return fail(bus::nats_error_text(s));
    const char* operation = nullptr;
    const bool marker = natsMsgHeader_Get(msg, "KV-Operation", &operation) == NATS_OK && operation != nullptr &&
                        (std::string_view(operation) == "DEL" || std::string_view(operation) == "PURGE");
    const char* data = natsMsg_GetData(msg);
    Entry entry{std::string(data ? data : "", static_cast<std::size_t>(natsMsg_GetDataLength(msg))),
                natsMsg_GetSequence(msg), marker};
    natsMsg_Destroy(msg);
    return std::optional<Entry>{std::move(entry)};
}

}  // namespace

Result<std::shared_ptr<NatsLeaseLink>> connect_nats_lease_link(const bus::NatsConnectOptions& options,
                                                               std::chrono::milliseconds wait) {
    auto client = bus::connect_nats(options);
    if (!client) return fail(client.error());
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!(*client)->connected()) {
        if (std::chrono::steady_clock::now() >= until)
            return fail(fmt::format("NATS connect failed ({}): no answer within {}s", bus::shown_nats_url(options.url),
                                    std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto link = std::make_shared<NatsLeaseLink>();
    link->client = std::move(*client);
    if (const natsStatus s = natsConnection_JetStream(&link->js, link->client->get(), nullptr); s != NATS_OK)
        return fail("NATS JetStream: " + bus::nats_error_text(s));
    return link;
}

NatsKvLease::NatsKvLease(std::shared_ptr<NatsLeaseLink> link, NatsLinkMaker relink, NatsLeaseSettings settings)
    : link_(std::move(link)), relink_(std::move(relink)), settings_(std::move(settings)) {}

NatsKvLease::~NatsKvLease() {
    if (store_) kvStore_Destroy(store_);
}

Result<kvStore*> NatsKvLease::open_bucket() {
    if (link_->client && link_->client->closed()) {
        // The bucket handle belongs to the old link's context.
        if (store_) kvStore_Destroy(std::exchange(store_, nullptr));
        auto fresh = relink_();
        if (!fresh) return fail(fresh.error());
        link_ = std::move(*fresh);
    }
    if (store_) return store_;
    const auto& bucket = settings_.bucket;
    kvStore* kv = nullptr;
    if (js_KeyValue(&kv, link_->js, bucket.c_str()) != NATS_OK) {
        kvConfig cfg;
        kvConfig_Init(&cfg);
        cfg.Bucket = bucket.c_str();
        cfg.Description = "kelm-loom HA leader lease";
        // The client takes the age in nanoseconds, as the stream keeps it.
        cfg.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.ttl).count();
        cfg.History = 1;
        kv = nullptr;
        const natsStatus s = js_CreateKeyValue(&kv, link_->js, &cfg);
        if (s != NATS_OK) return fail(fmt::format("NATS KV bucket '{}': {}", bucket, bus::nats_error_text(s)));
    }
    kvStatus* status = nullptr;
    const natsStatus s = kvStore_Status(&status, kv);
    if (s != NATS_OK) {
        kvStore_Destroy(kv);
        return fail(fmt::format("NATS KV bucket '{}': {}", bucket, bus::nats_error_text(s)));
    }
    const std::chrono::nanoseconds max_age(kvStatus_TTL(status));
    kvStatus_Destroy(status);
    if (max_age != settings_.ttl) {
        kvStore_Destroy(kv);
        return fail(fmt::format("NATS KV bucket '{}' has max_age {}s but ha.lease_ttl_secs is {}s: the bucket's "
                                "max_age must equal the TTL on both nodes (delete the bucket to recreate it)",
                                bucket, std::chrono::duration_cast<std::chrono::seconds>(max_age).count(),
                                settings_.ttl.count()));
    }
    store_ = kv;
    return store_;
}

Result<std::optional<std::uint64_t>> NatsKvLease::put_at(std::uint64_t expected, bool delete_marker) {
    // Our own publish rather than the client's create, update and delete:
    // only it reports the server's error code, which tells a key written
    // meanwhile from any other refusal, and the client's delete takes no
    // expected revision at all.
    const std::string subject = "$KV." + settings_.bucket + "." + settings_.key;
    natsMsg* msg = nullptr;
    const std::string& data = delete_marker ? std::string() : settings_.value;
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
    if (s == NATS_OK && delete_marker) s = natsMsgHeader_Set(msg, "KV-Operation", "DEL");
    if (s != NATS_OK) {
        if (msg) natsMsg_Destroy(msg);
        return fail(bus::nats_error_text(s));
    }
    jsPubOptions opts;
    jsPubOptions_Init(&opts);
    // Revisions start at 1: 0 expects the key to have no entry at all.
    opts.ExpectLastSubjectSeq = expected;
    opts.ExpectNoMessage = expected == 0;
    jsPubAck* ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    s = js_PublishMsg(&ack, link_->js, msg, &opts, &code);
    natsMsg_Destroy(msg);
    if (s == NATS_OK) {
        const auto revision = ack->Sequence;
        jsPubAck_Destroy(ack);
        return std::optional<std::uint64_t>(revision);
    }
    if (code == JSStreamWrongLastSequenceErr) return std::optional<std::uint64_t>{};
    return fail(bus::nats_error_text(s));
}

Result<bool> NatsKvLease::acquire() {
    std::lock_guard lock(mu_);
    auto kv = open_bucket();
    if (!kv) return fail(kv.error());
    // The create: on a key without any entry, or on one whose latest entry
    // is a delete or purge marker.
    auto created = put_at(0, false);
    if (!created) return fail("NATS KV create: " + created.error().message);
    if (!*created) {
        auto entry = latest(link_->js, settings_.bucket, settings_.key);
        if (!entry) return fail("NATS KV get: " + entry.error().message);
        if (*entry && (*entry)->marker) {
            created = put_at((*entry)->revision, false);
            if (!created) return fail("NATS KV create: " + created.error().message);
            // Written meanwhile: what was written decides.
            if (!*created) entry = latest(link_->js, settings_.bucket, settings_.key);
            if (!entry) return fail("NATS KV get: " + entry.error().message);
        }
        if (!*created) {
            if (!*entry || (*entry)->marker || (*entry)->value != settings_.value) return false;
            // This very process wrote it: confirm by writing again at that revision.
            auto updated = put_at((*entry)->revision, false);
            if (!updated) return fail("NATS KV update: " + updated.error().message);
            if (!*updated) return false;
            created = updated;
        }
    }
    revision_ = **created;
    return true;
}

Result<bool> NatsKvLease::renew() {
    std::lock_guard lock(mu_);
    if (!revision_) return false;
    auto kv = open_bucket();
    if (!kv) return fail(kv.error());
    auto updated = put_at(*revision_, false);
    if (!updated) return fail("NATS KV renew: " + updated.error().message);
    if (!*updated) {
        // A renewal the server stored but never acknowledged (a stall, a
        // reconnect) moved the key past the revision we know. Still our own
        // value, only this process wrote it: confirm at the key's revision.
        auto entry = latest(link_->js, settings_.bucket, settings_.key);
        if (!entry) return fail("NATS KV get: " + entry.error().message);
        if (*entry && !(*entry)->marker && (*entry)->value == settings_.value) {
            updated = put_at((*entry)->revision, false);
            if (!updated) return fail("NATS KV renew: " + updated.error().message);
        }
    }
    if (!*updated) {
        revision_.reset();
        return false;
    }
    revision_ = **updated;
    return true;
}

void NatsKvLease::release() {
    std::lock_guard lock(mu_);
    const auto taken = std::exchange(revision_, std::nullopt);
    if (!taken) return;
    auto kv = open_bucket();
    if (!kv) return;
    auto deleted = put_at(*taken, true);
    if (deleted && *deleted) return;
    // A refused revision leaves the server's text as the client's last error.
    core::module_logger("kelm_loom::ha::nats_lease")
        ->warn("ha: could not release the NATS lease: {}",
               deleted ? bus::nats_error_text(NATS_ERR) : deleted.error().message);
}

std::optional<std::string> NatsKvLease::holder() {
    std::lock_guard lock(mu_);
    auto kv = open_bucket();
    if (!kv) return std::nullopt;
    auto entry = latest(link_->js, settings_.bucket, settings_.key);
    if (!entry || !*entry || (*entry)->marker) return std::nullopt;
    std::string text = core::utf8_lossy((*entry)->value);
    if (const auto at = text.find('@'); at != std::string::npos) text.resize(at);
    return text;
}

std::unique_ptr<LeaseStore> nats_lease_store(std::shared_ptr<NatsKvLease> lease) {
    return std::make_unique<BlockingLeaseStore<NatsKvLease>>("nats", std::move(lease));
}

}  // namespace kelm::ha
