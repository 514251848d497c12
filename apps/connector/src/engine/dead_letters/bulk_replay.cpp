/*
 * Carries out a bulk replay as one coroutine: select the ids, await the replays one by one, then
 * write the audit entry. Selection and audit run as store tasks, and an error from either ends the
 * call, while a letter's own error goes into the reply.
 */
#include "engine/dead_letters/bulk_replay.hpp"

#include <functional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "engine/dead_letters/store_task.hpp"

namespace kelm::pipeline::dead_letters {

namespace asio = boost::asio;
using store::DeadLetterError;

// Taken by value, so the request lives in the coroutine frame across the suspensions.
asio::awaitable<std::expected<BulkReplayReply, DeadLetterError>> replay_dead_letters(BulkReplayRequest request) {
    using Selected = std::expected<std::vector<std::int64_t>, DeadLetterError>;
    // Named, never temporaries: GCC 12 mis-moves class temporaries handed by
    // value inside a co_await expression.
    std::function<Selected()> select = [store = request.store, query = request.query] {
        return store.bulk_action(query);
    };
    auto selected = co_await run_store_task(request.store.trace_store(), std::move(select));
    // Two layers of failure: the outer one is the task, the inner one the selection itself.
    if (!selected) co_return std::unexpected(storage_task_failed(selected.error()));
    if (!*selected) co_return std::unexpected(std::move(selected->error()));
    const auto ids = std::move(**selected);

    BulkReplayReply reply;
    reply.selected = static_cast<std::int64_t>(ids.size());
    reply.results.reserve(ids.size());
    for (const auto id : ids) {
        // Copies the shared fields, because later letters and the audit entry still need the
        // request.
        ReplayRequest one{.id = id,
                          .target = request.target,
                          .wait = request.wait,
                          .actor = request.actor,
                          .store = request.store,
                          .executor = request.executor,
                          .claims = request.claims};
        auto replayed = co_await replay(std::move(one));
        if (replayed) {
            // Other results are listed but not counted: one done, one failed and one refused give
            // 3 entries and done = 1.
            if (replayed->result == "done") ++reply.done;
            reply.results.emplace_back(std::move(*replayed));
        } else {
            reply.results.emplace_back(BulkReplayFailure{.id = id, .error = replayed.error().message()});
        }
    }
    // An empty selection is ok, since 0 equals 0.
    reply.ok = reply.done == reply.selected;

    const nlohmann::json detail = {
        {"count", reply.selected}, {"done", reply.done}, {"target", request.to.value_or("source")}};
    std::function<bool()> audit = [store = request.store, actor = request.actor, detail] {
        record_bulk_replay(store, actor, detail);
        // The value is ignored; only a failed task is checked below.
        return true;
    };
    auto audited = co_await run_store_task(request.store.trace_store(), std::move(audit));
    if (!audited) co_return std::unexpected(storage_task_failed(audited.error()));
    // An empty selection is audited but not logged.
    if (!ids.empty())
        core::module_logger("kelm_loom::pipeline::dlq")
            ->info("bulk replay by {} ({}): {} of {} dead letters done", request.actor.name, request.actor.via,
                   reply.done, reply.selected);
    co_return reply;
}

void record_bulk_replay(const store::DeadLetterStore& store, const store::DeadLetterActor& actor,
                        const nlohmann::json& detail) {
    store::record_dead_letter_audit(store, actor, "bulk_replay", std::nullopt, detail);
}

}  // namespace kelm::pipeline::dead_letters
