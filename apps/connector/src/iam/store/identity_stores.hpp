// The identity stores as the start-up opens them: auth.db and audit.db in
// the data directory, each behind its own lock, and the hourly retention
// pass that trims the audit log and ends expired sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/error.hpp"
#include "core/periodic_task.hpp"
#include "iam/store/audit_log.hpp"
#include "iam/store/iam_store.hpp"

namespace kelm::iam {

inline constexpr std::string_view kIdentityStoresFailed = "cannot open the identity stores (auth.db / audit.db)";

struct IdentityStores {
    std::shared_ptr<IamStore> store;
    std::shared_ptr<AuditLog> audit;
};

// Opens auth.db, then audit.db, running each schema batch. Failure: the
// message above, caused by "cannot open <path>" or SQLite's message. Logs
// once whether provider refresh tokens are sealed on disk or kept in memory.
Result<IdentityStores> open_identity_stores(const std::filesystem::path& data_dir, secrets::MasterKeyRef key);

// One retention pass: the audit rows older than the window, then the ended
// sessions. Never fails outward; failures are logged as warnings.
void retention_sweep(const IdentityStores& stores, std::uint32_t retention_days);

// Runs retention_sweep on its own thread: at once, then an interval after
// each pass ends, until destroyed.
class IdentityPurgeTask {
public:
    IdentityPurgeTask(IdentityStores stores, std::uint32_t retention_days,
                      std::chrono::milliseconds interval = std::chrono::hours(1));
    IdentityPurgeTask(const IdentityPurgeTask&) = delete;
    IdentityPurgeTask& operator=(const IdentityPurgeTask&) = delete;

    // Passes finished so far.
    std::uint64_t passes() const { return task_.runs(); }

private:
    core::PeriodicTask task_;
};

}  // namespace kelm::iam
