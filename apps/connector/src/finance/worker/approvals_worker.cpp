#include "finance/worker/approvals_worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alerts/alert_dispatch.hpp"
#include "alerts/alerts_registry.hpp"
#include "core/blocking_call.hpp"
#include "core/module_logger.hpp"
#include "finance/worker/resume_approval.hpp"
#include "flow/values/amount.hpp"

namespace kelm::finance {
namespace {

namespace asio = boost::asio;
using pipeline::approvals::ApprovalRow;
using pipeline::approvals::ApprovalStore;

constexpr std::chrono::seconds kReofferAfter{60};

std::string approver_text(const ApprovalRow& row) {
    if (row.users.empty()) return fmt::format("role {} or above", row.role);
    return fmt::format("role {} or above, or {}", row.role, fmt::join(row.users, ", "));
}

// The running worker: its strand and the signal that stops it. The worker
// owns it; the process-wide slot only watches it, so that nothing of the
// runtime outlives the runtime in a static.
struct WorkerHandle {
    explicit WorkerHandle(asio::any_io_executor on) : strand(std::move(on)) {}
    asio::any_io_executor strand;
    asio::cancellation_signal stop;
    // Set once the worker's coroutine has ended, however it ended.
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
};

std::mutex& worker_slot_mutex() {
    static std::mutex mu;
    return mu;
}

std::weak_ptr<WorkerHandle>& worker_slot() {
    static std::weak_ptr<WorkerHandle> slot;
    return slot;
}

asio::awaitable<void> owned_worker(std::shared_ptr<WorkerHandle> keep, WorkerParts parts) {
    struct MarkEnded {
        WorkerHandle& handle;
        ~MarkEnded() {
            {
                std::lock_guard lock(handle.mu);
                handle.ended = true;
            }
            handle.cv.notify_all();
        }
    };
    // Its parts (and their pool) go first, then the handle hears of it.
    MarkEnded mark{*keep};
    {
        WorkerParts mine = std::move(parts);
        co_await run_finance_worker(std::move(mine));
    }
}

}  // namespace

core::Alert escalation_alert(const ApprovalRow& row) {
    const std::string approvers = approver_text(row);
    std::string message =
        fmt::format("{} has waited {:.1f} h for a decision by {}.", row.title, row.waiting_hours, approvers);
    if (!row.summary.empty()) message += "\n" + row.summary;
    if (row.expires_at)
        message += fmt::format("\nIt fails into the error port of node '{}' at {} if nobody decides.", row.node,
                               *row.expires_at);
    auto alert =
        core::Alert::make("warning", "approval_escalation",
                          fmt::format("Approval #{} still waiting: {}", row.id, row.title), std::move(message));
    alert.details = {{"approval", fmt::format("#{}", row.id)}, {"node", row.node}, {"approvers", approvers}};
    if (row.amount_micro)
        alert.details.emplace_back("amount", pipeline::values::micro_to_cents_text(*row.amount_micro));
    return alert;
}

ApprovalsWorker::ApprovalsWorker(WorkerParts parts) : parts_(std::move(parts)) {
    if (!parts_.store) parts_.store = [] { return ApprovalStore::shared(); };
    // Sent straight to the channels, as the digest is: an escalation is no
    // raised alert, so it makes no alert-log row and no SIEM event.
    if (!parts_.alert)
        parts_.alert = [](core::Alert alert) {
            (void)alerts::deliver_alerts_blocking(alerts::alerts_registry(), {std::move(alert)});
        };
    if (!parts_.settings) parts_.settings = [] { return FinanceConfig{}; };
}

asio::awaitable<void> ApprovalsWorker::tick(std::chrono::steady_clock::time_point monotonic) {
    const FinanceConfig settings = parts_.settings();
    const std::uint32_t max_attempts = settings.approvals.max_resume_attempts;
    auto store = parts_.store();
    const std::int64_t now_ms = store->now_ms();
    auto& blocking = parts_.blocking;

    std::optional<pipeline::approvals::SweepResult> swept;
    try {
        // Each job is a named local: GCC 12 gives a lambda temporary inside
        // a co_await expression a garbage capture (the sweep crashed).
        auto sweep = [store, now_ms] { return store->sweep(now_ms); };
        swept = co_await core::call_blocking(blocking, std::move(sweep));
    } catch (const std::exception& e) {
        core::module_logger("kelm_loom::finance::worker")->error("approvals sweep failed: {}", e.what());
    }
    if (swept) {
        for (const auto& row : swept->timed_out)
            core::module_logger("kelm_loom::finance::worker")
                ->warn("approval #{} ({}) timed out: the record leaves by the error port of node '{}'", row.id,
                       row.title, row.node);
    }

    std::erase_if(handed_over_, [&](const auto& entry) { return monotonic - entry.second >= kReofferAfter; });
    std::optional<std::vector<std::int64_t>> queued;
    try {
        auto list_queued = [store] { return store->queued_ids(); };
        queued = co_await core::call_blocking(blocking, std::move(list_queued));
    } catch (const std::exception&) {
    }
    if (queued && parts_.executor) {
        for (const auto id : *queued) {
            if (handed_over_.contains(id)) continue;
            if (co_await resume_approval(store, parts_.executor, id, max_attempts, blocking))
                handed_over_[id] = monotonic;
        }
    }

    // After the hand-overs: a slow alert channel does not hold up the
    // records that wait to go on.
    if (swept) {
        for (const auto& row : swept->escalate) {
            // Claimed first: an approval decided since the sweep is no longer
            // waiting, and a failing channel must not repeat the alert every
            // tick, so it stays marked whether or not the alert reached anyone.
            bool claimed = false;
            try {
                auto mark = [store, id = row.id] { return store->mark_escalated(id); };
                claimed = co_await core::call_blocking(blocking, std::move(mark));
            } catch (const std::exception&) {
            }
            if (!claimed) continue;
            try {
                auto send = [deliver = parts_.alert, alert = escalation_alert(row)] { deliver(alert); };
                co_await core::call_blocking(blocking, std::move(send));
            } catch (const std::exception& e) {
                core::module_logger("kelm_loom::finance::worker")
                    ->warn("approval #{}: escalation alert not sent: {}", row.id, e.what());
            }
        }
    }

    if (parts_.digest) co_await parts_.digest(settings);
}

asio::awaitable<void> run_finance_worker(WorkerParts parts) {
    ApprovalsWorker worker(parts);
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        const auto pause = std::max<std::uint64_t>(parts.settings ? parts.settings().approvals.sweep_secs : 5, 1);
        asio::steady_timer timer(executor, std::chrono::seconds(pause));
        co_await timer.async_wait(asio::use_awaitable);
        co_await worker.tick(std::chrono::steady_clock::now());
    }
}

bool stop_finance_worker(std::chrono::milliseconds limit) {
    std::shared_ptr<WorkerHandle> handle;
    {
        std::lock_guard lock(worker_slot_mutex());
        handle = worker_slot().lock();
        worker_slot().reset();
    }
    if (!handle) return true;
    // The signal is only ever touched on its worker's strand. A sweep in
    // progress finishes its blocking call; the worker ends at its next wait.
    asio::post(handle->strand, [handle] { handle->stop.emit(asio::cancellation_type::terminal); });
    std::unique_lock lock(handle->mu);
    return handle->cv.wait_for(lock, limit, [&] { return handle->ended; });
}

void spawn_finance_worker(asio::any_io_executor runtime, WorkerParts parts) {
    auto handle = std::make_shared<WorkerHandle>(asio::make_strand(runtime));
    std::shared_ptr<WorkerHandle> earlier;
    {
        std::lock_guard lock(worker_slot_mutex());
        earlier = worker_slot().lock();
        worker_slot() = handle;
    }
    if (earlier) {
        // The signal is only ever touched on its worker's strand.
        asio::post(earlier->strand, [earlier] { earlier->stop.emit(asio::cancellation_type::terminal); });
    }
    auto& slot_of = handle->stop;
    auto strand = handle->strand;
    asio::co_spawn(strand, owned_worker(std::move(handle), std::move(parts)),
                   asio::bind_cancellation_slot(slot_of.slot(), asio::detached));
}

}  // namespace kelm::finance
