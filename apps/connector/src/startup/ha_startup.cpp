/*
 * Sets up high availability for the connector and runs it: one node holds a lease in NATS or
 * PostgreSQL and serves, while the others wait. Setup builds the lease store and a status handle,
 * and HaTasks takes both over. A coroutine then works the lease while a separate thread watches
 * the handle, promotes the node when it becomes leader and asks for a process stop when leadership
 * is lost. The handle is the state these two share. Shutdown ends the watching thread first and
 * the lease loop second.
 */
#include "startup/ha_startup.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "bus/nats/nats_connection.hpp"
#include "config/load/validate_steps.hpp"
#include "core/ha_status_slot.hpp"
#include "core/module_logger.hpp"
#include "core/system_random.hpp"
#include "ha/nats_lease.hpp"
#include "ha/node_id.hpp"
#include "ha/pg_lease.hpp"
#include "sql/postgres/pg_pool.hpp"
#include "startup/logging.hpp"

namespace kelm::startup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long the lease waits for its NATS connection, at start-up and when it
// makes a new one.
constexpr auto kNatsConnectWait = 10s;
// How often the standby loop looks at its stop token while it waits.
constexpr auto kStandbyWake = 250ms;

// Formats 16 random bytes as a version 4 UUID, so two runs of one node write different lease
// values.
std::string fresh_token() {
    const std::string bytes = core::system_random_bytes(16);
    std::array<std::uint8_t, 16> raw{};
    std::copy(bytes.begin(), bytes.begin() + 16, raw.begin());
    return core::uuid_v4_string(raw);
}

// Needs cfg.nats and cfg.ha to be set, as both are dereferenced unchecked. A failed first
// connection fails the setup.
Result<std::unique_ptr<ha::LeaseStore>> nats_store(const config::AppConfig& cfg, const std::string& node_id) {
    const auto& nats = *cfg.nats;
    const bus::NatsConnectOptions options{.url = nats.url, .name = "kelm-loom-ha", .creds_file = nats.creds_file};
    // Holds its own copy of the options because the lease keeps this function for later
    // reconnects, after the locals here are gone.
    auto relink = [options] { return ha::connect_nats_lease_link(options, kNatsConnectWait); };
    auto link = relink();
    if (!link) return fail(link.error());
    const auto& ha = *cfg.ha;
    auto lease = std::make_shared<ha::NatsKvLease>(
        std::move(*link), std::move(relink),
        ha::NatsLeaseSettings{
            .bucket = ha.bucket, .key = ha.key, .value = node_id + "@" + fresh_token(), .ttl = ha.lease_ttl()});
    return ha::nats_lease_store(std::move(lease));
}

Result<std::unique_ptr<ha::LeaseStore>> postgres_store(const config::AppConfig& cfg, const std::string& node_id) {
    // A pool of its own: the lease session never competes with the flow's queries.
    auto pool = postgres::build_postgres_config(*cfg.postgres);
    if (!pool) return fail(pool.error());
    const auto& ha = *cfg.ha;
    auto lease = std::make_shared<ha::PgAdvisoryLease>(*pool, node_id, ha.postgres_lock_key, ha.lease_ttl());
    return ha::pg_lease_store(std::move(lease));
}

}  // namespace

// An empty optional means that HA is absent or disabled, which is a success; an error means that
// it was asked for but could not be set up.
Result<std::optional<HaSetup>> set_up_high_availability(const config::AppConfig& cfg) {
    if (!cfg.ha || !cfg.ha->enabled) return std::optional<HaSetup>{};
    const auto& settings = *cfg.ha;
    const std::string node_id = ha::resolve_node_id(settings.node_id);
    auto backend = config::validation::ha_lease_backend(cfg);
    if (!backend) return fail(backend.error());
    auto store = *backend == ha::LeaseBackend::nats ? nats_store(cfg, node_id) : postgres_store(cfg, node_id);
    if (!store) return fail(store.error());

    const auto ttl = settings.lease_ttl();
    const auto renew = settings.renew_interval();
    // The backend name is copied out of the store here, before the store is moved into the
    // coordinator below.
    auto handle = std::make_shared<ha::HaHandle>(node_id, std::string((*store)->backend()), ttl, renew);
    core::publish_ha_status(handle);
    core::module_logger("kelm_loom")
        ->info(
            "HA enabled: node '{}', {} lease, ttl {}s, renew {}s. Starting as STANDBY: adapters and ingest start "
            "on promotion",
            node_id, handle->backend(), ttl.count(), renew.count());

    HaSetup setup;
    setup.coordinator.store = std::move(*store);
    setup.coordinator.handle = handle;
    setup.coordinator.lease_ttl = ttl;
    setup.coordinator.renew = renew;
    setup.handle = std::move(handle);
    return std::optional<HaSetup>(std::move(setup));
}

HaTasks::HaTasks(HaSetup setup, const asio::any_io_executor& runtime, std::function<void()> promote,
                 std::function<void(std::string)> request_stop)
    : handle_(setup.handle) {
    // The standby loop first, so no promotion can pass unseen.
    standby_ = std::jthread([handle = handle_, promote = std::move(promote),
                             request_stop = std::move(request_stop)](std::stop_token stop) {
        while (!handle->is_leader()) {
            if (stop.stop_requested()) return;
            handle->wait_leader_change(false, kStandbyWake);
        }
        // A lease won while the shutdown waits for this loop starts nothing
        // the shutdown is about to stop.
        if (stop.stop_requested()) return;
        // Read before promote(), so that a loss during it shows. If the count is 0 here and the
        // lease is lost and won back meanwhile, is_leader() is true again but the count is 1, and
        // the node still stops.
        const std::uint64_t demotions = handle->demotions();
        promote();
        // Set before the counts are compared: a demotion landing between the two steps is then
        // still caught.
        handle->set_serving(true);
        // Demoted while the active instance started, even with the lease won
        // back since: the alert said this node drains and exits, and the
        // gate stays closed.
        if (handle->demotions() != demotions) {
            handle->set_serving(false);
            request_stop(kLeadershipLost);
            return;
        }
        while (handle->is_leader()) {
            if (stop.stop_requested()) return;
            handle->wait_leader_change(true, kStandbyWake);
        }
        // Runs on the standby thread, so the callback must not call stop() or stop_standby()
        // itself: the thread would be joining itself.
        request_stop(kLeadershipLost);
    });
    auto strand = asio::make_strand(runtime);
    auto signal = std::make_shared<ha::LeaseStop>(strand);
    stop_ = std::make_unique<ha::LeaseStopSender>(signal);
    auto done = std::make_shared<std::promise<void>>();
    lease_done_ = done->get_future();
    // The completion handler sets the promise even when the loop ends with an exception, so the
    // wait in stop() is released either way.
    asio::co_spawn(strand, ha::lease_loop(std::move(setup.coordinator), std::move(signal)),
                   [done](std::exception_ptr) { done->set_value(); });
}

// Does nothing once the thread is joined. A promote() already under way is waited for, not
// interrupted.
void HaTasks::stop_standby() {
    if (!standby_.joinable()) return;
    standby_.request_stop();
    standby_.join();
}

// The standby thread goes first, so ending the lease cannot look to it like lost leadership. The
// wait needs the runtime's executor still running on another thread. Resetting stop_ makes a
// second call, such as the destructor's, harmless.
void HaTasks::stop() {
    stop_standby();
    if (stop_) {
        stop_->fire();
        stop_.reset();
        lease_done_.wait();
    }
}

HaTasks::~HaTasks() { stop(); }

}  // namespace kelm::startup
