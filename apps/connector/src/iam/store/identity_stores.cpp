/*
 * Opens auth.db and then audit.db, hands each connection to the store that owns it, and later
 * trims both stores on a timer. A failure at any step ends the opening with one outer error that
 * carries the causes. The sweep works on the opened stores through shared pointers, and the purge
 * task holds its own copies of them.
 */
#include "iam/store/identity_stores.hpp"

#include <spdlog/spdlog.h>

#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "db/table_columns.hpp"

namespace kelm::iam {

Result<IdentityStores> open_identity_stores(const std::filesystem::path& data_dir, secrets::MasterKeyRef key) {
    // Flattens a nested error: the cause's message goes first, then its own causes, so {"a",
    // causes [b, c]} becomes the fixed text with causes [a, b, c].
    auto outer = [](Error cause) {
        Error e{std::string(kIdentityStoresFailed)};
        e.causes.push_back(cause.message);
        for (auto& c : cause.causes) e.causes.push_back(std::move(c));
        return fail(std::move(e));
    };
    auto auth = db::Connection::open((data_dir / "auth.db").string(), kAuthSchema);
    if (!auth) return outer(std::move(auth.error()));
    {
        // The inner block ends the lock before the connection is moved into IamStore below.
        auto lock = (*auth)->lock();
        if (!lock) return outer(std::move(lock.error()));
        for (const char* column : {"created_person", "created_account"})
            if (auto added = db::add_column_if_missing(*lock, "tokens", column, "TEXT"); !added)
                return outer(std::move(added.error()));
    }
    auto audit = db::Connection::open((data_dir / "audit.db").string(), kAuditSchema);
    if (!audit) return outer(std::move(audit.error()));
    // The key has to be tested here, before the return statement moves it into IamStore.
    if (key)
        core::module_logger("kelm_loom::iam")
            ->info("provider refresh tokens are sealed in auth.db with the master key");
    else
        core::module_logger("kelm_loom::iam")
            ->info(
                "no master key: provider refresh tokens are kept in memory only, so after a restart a session ends "
                "when "
                "its provider tokens expire");
    return IdentityStores{std::make_shared<IamStore>(std::move(*auth), std::move(key)),
                          std::make_shared<AuditLog>(std::move(*audit))};
}

// Each store may be null and is then skipped. A failed audit purge is only logged, so the session
// cleanup still runs.
void retention_sweep(const IdentityStores& stores, std::uint32_t retention_days) {
    if (stores.audit) {
        auto removed = stores.audit->purge(retention_days, core::Instant::now().unix_millis());
        if (!removed)
            core::module_logger("kelm_loom::iam")->warn("audit retention failed: {}", removed.error().message);
        else if (*removed > 0)
            core::module_logger("kelm_loom::iam")
                ->info("audit retention: removed {} rows older than {} days", *removed, retention_days);
    }
    if (stores.store) {
        auto ended = stores.store->purge_sessions(core::Instant::now().unix_millis());
        if (!ended) core::module_logger("kelm_loom::iam")->warn("session cleanup failed: {}", ended.error().message);
    }
}

// The closure's shared pointers keep both stores alive as long as the task. It ignores the stop
// token, so a sweep that has begun runs through both purges.
IdentityPurgeTask::IdentityPurgeTask(IdentityStores stores, std::uint32_t retention_days,
                                     std::chrono::milliseconds interval)
    : task_(
          interval, core::PeriodicTask::Pace::fixed_delay,
          [stores = std::move(stores), retention_days](std::stop_token) { retention_sweep(stores, retention_days); }) {}

}  // namespace kelm::iam
