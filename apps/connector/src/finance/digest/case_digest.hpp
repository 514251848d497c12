// The daily digest of open reconciliation exception cases: the alert built
// from the case store, its sending through the alert channels, and the
// schedule the approvals worker runs every tick with its day marker in
// `recon_meta`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/alert.hpp"
#include "core/blocking_pool.hpp"
#include "core/error.hpp"
#include "finance/digest/digest_channels.hpp"
#include "finance/finance_settings.hpp"
#include "flow/reconcile_store/case_store.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"

namespace kelm::finance {

// The marker's day (local "YYYY-MM-DD"); none without a row or on any
// database error. Blocking.
std::optional<std::string> read_digest_day(pipeline::reconcile_store::ReconcileStore& store);
// Blocking.
Result<void> write_digest_day(pipeline::reconcile_store::ReconcileStore& store, std::string_view day);

// The digest alert of an ageing summary with `active` above 0, the
// unrounded age of its oldest case and the oldest active cases.
core::Alert case_digest_alert(const nlohmann::json& summary, double oldest_days,
                              const std::vector<pipeline::reconcile_store::ReconCase>& oldest_cases);

// None when no case is open or investigating. Blocking: one summary and one
// list of at most ten cases.
Result<std::optional<core::Alert>> build_case_digest(pipeline::reconcile_store::CaseStore& cases);

// Builds the digest and hands it to `send`: {channels, delivered, title},
// none when no case is open. Never reads or writes the marker. Blocking.
Result<std::optional<nlohmann::json>> send_case_digest(pipeline::reconcile_store::CaseStore& cases,
                                                       const DigestSender& send = send_digest_alert);

struct DigestRun {
    boost::asio::any_io_executor blocking;
    // Where the digest is built and sent, so that a channel slow to answer
    // holds none of the threads SQLite work shares; without it (none
    // given, or ended at shutdown) on `blocking`.
    std::weak_ptr<core::BlockingPool> peers;
    std::shared_ptr<pipeline::reconcile_store::ReconcileStore> store;
    // Unix ms: the schedule's clock and the cases' ages; the wall clock when
    // unset.
    std::function<std::int64_t()> now_ms;
    DigestSender send = send_digest_alert;
};

// The scheduled step: once per local day, at or after the configured time
// (and only on weekdays when asked), the marker is written and the digest
// sent; the outcome is logged on `kelm_loom::finance::digest`.
boost::asio::awaitable<void> run_case_digest_if_due(FinanceConfig settings, DigestRun run);

}  // namespace kelm::finance
