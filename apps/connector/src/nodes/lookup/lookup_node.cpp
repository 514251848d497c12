/*
 * Carries one record through a lookup: the key is rendered, the store is asked, and the entry's
 * columns are written into the record. `process` drives the step and reads through `ask_store`,
 * either directly or by way of `read_on_pool` when a runner for blocking work was given. Store
 * errors and failed read tasks end in Retry, while a missing table, a record that is not an object
 * or a failed write ends in Fail. A key or entry that cannot be used is left to `on_missing`. The
 * record is edited only after the answer has been judged.
 */
#include "nodes/lookup/lookup_node.hpp"

#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/trace_step.hpp"
#include "flow/values/record_path.hpp"

namespace kelm::pipeline::nodes::lookup {

namespace {

namespace asio = boost::asio;

using StoreRead = events::LookupResult<std::optional<nlohmann::json>>;

// The store's answer, or why the task that asked it failed.
struct PoolAnswer {
    // Empty means the task itself failed and `task_error` says why. When set, it holds either the
    // store's error or an optional entry, whose absence means that the key was not found.
    std::optional<StoreRead> read;
    std::string task_error;
};

// Turns every exception into an answer. On the pool this matters because `finish` is called with
// the result: an exception escaping here would skip that call and leave the step waiting.
PoolAnswer ask_store(events::LookupStore& store, const std::string& table, const std::string& key) {
    try {
        return {store.resolve(table, key), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    } catch (...) {
        return {std::nullopt, "unknown error"};
    }
}

// Runs the read on the pool and resumes the step on its own executor. A
// cancelled step (its time bound passed) resumes at once; the read still
// finishes on the pool and its answer is dropped.
asio::awaitable<PoolAnswer> read_on_pool(const BlockingRun& run, std::shared_ptr<events::LookupStore> store,
                                         std::string table, std::string key) {
    // `run` is captured by reference and must stay alive until the read has been started. The
    // store, table and key are moved in, since the read may outlast the step that asked for it.
    return asio::async_initiate<decltype(asio::use_awaitable), void(PoolAnswer)>(
        [&run](auto handler, std::shared_ptr<events::LookupStore> store, std::string table, std::string key) {
            using Handler = decltype(handler);
            using Work = decltype(asio::make_work_guard(asio::get_associated_executor(handler)));
            // Shared by the pool task and the cancellation callback, which may run on different
            // threads. Whichever calls `finish` first takes the handler under the mutex, so the
            // step is resumed once.
            struct Pending {
                std::mutex mu;
                std::optional<Handler> handler;
                std::optional<Work> work;
                asio::cancellation_slot slot;

                void finish(PoolAnswer answer, bool clear_slot) {
                    std::unique_lock lock(mu);
                    // The other side got here first, so this answer is dropped.
                    if (!handler) return;
                    auto h = std::move(*handler);
                    auto w = std::move(*work);
                    handler.reset();
                    work.reset();
                    lock.unlock();
                    auto ex = w.get_executor();
                    // Posting brings the step back on its own executor instead of inside the pool
                    // task or the cancellation callback. The work guard travels along, so the
                    // executor still has work until the handler has been invoked.
                    asio::post(ex, [h = std::move(h), w = std::move(w), answer = std::move(answer), clear_slot,
                                    slot = slot]() mutable {
                        // Clearing drops the callback and the reference to `Pending` it holds. It
                        // happens here, on the step's executor, and not on the pool thread; the
                        // cancellation path passes false and leaves the slot as it is.
                        if (clear_slot && slot.is_connected()) slot.clear();
                        std::move(h)(std::move(answer));
                    });
                }
            };
            auto pending = std::make_shared<Pending>();
            // The slot and the executor must be read from the handler before it is moved into
            // `pending`.
            pending->slot = asio::get_associated_cancellation_slot(handler);
            pending->work.emplace(asio::make_work_guard(asio::get_associated_executor(handler)));
            pending->handler.emplace(std::move(handler));
            // A slot that is not connected cannot take a callback. The callback is installed
            // before the read starts, so a cancellation during the read finds it in place.
            if (pending->slot.is_connected())
                pending->slot.assign([pending](asio::cancellation_type) {
                    pending->finish(PoolAnswer{std::nullopt, "cancelled"}, false);
                });
            // The task holds its own share of the store, so the store stays alive for a read that
            // goes on after a cancelled step.
            run([pending, store = std::move(store), table = std::move(table), key = std::move(key)] {
                pending->finish(ask_store(*store, table, key), true);
            });
        },
        asio::use_awaitable, std::move(store), std::move(table), std::move(key));
}

std::string write_failed(std::string_view detail) {
    return fmt::format("could not write the lookup result into the record: {}", detail);
}

}  // namespace

boost::asio::awaitable<records::NodeOutcome> LookupNode::process(records::Frame frame,
                                                                 records::StepContext& ctx) const {
    // Writes the trace step before moving the trace into the outcome. The frame is spent
    // afterwards, so each caller returns at once.
    auto failed = [&](std::string message, bool retry) -> records::NodeOutcome {
        records::trace_node_step(frame, spec_.id, "lookup", "out", model::TraceStatus::Fail, message);
        if (retry) return records::outcome::Retry{std::move(message), std::move(frame.trace)};
        return records::outcome::Fail{std::move(message), std::move(frame.trace)};
    };
    if (!frame.value->is_object()) co_return failed("lookup needs a JSON object record", false);

    // Why there is no usable entry; empty when there is one.
    std::string reason;
    // Holds the entry or the default columns to write. It stays empty when the record is to pass
    // unchanged, and the write block below is then skipped.
    std::optional<nlohmann::json> written;
    auto key = key_.render(frame.value.get());
    if (!key) {
        reason = fmt::format("key `${{{}}}` is missing or not a scalar in the record", key.error().path);
    } else {
        // Kept out of a conditional expression: GCC 12 mishandles the
        // temporaries of a `co_await` inside one.
        PoolAnswer answer;
        if (blocking_)
            answer = co_await read_on_pool(blocking_, store_, spec_.table, *key);
        else
            answer = ask_store(*store_, spec_.table, *key);
        if (!answer.read) co_return failed(fmt::format("lookup task failed: {}", answer.task_error), true);
        StoreRead& read = *answer.read;
        if (!read) {
            // A missing table fails the record; the other store errors are retried.
            if (read.error().table_missing)
                co_return failed(fmt::format("lookup table '{}' does not exist", spec_.table), false);
            co_return failed(read.error().error.chain(), true);
        }
        if (!*read) {
            reason = fmt::format("no entry for key '{}' in lookup table '{}'", *key, spec_.table);
        } else {
            // An entry lacking a column that `set` copies counts as no entry at all. If `set`
            // copies name and region and the entry is {"name":"X"}, the reason names region,
            // nothing of the entry is written, and `on_missing` decides.
            for (const auto& [path, column] : set_) {
                if (!(*read)->contains(column)) {
                    reason =
                        fmt::format("entry '{}' in lookup table '{}' has no column '{}'", *key, spec_.table, column);
                    break;
                }
            }
            if (reason.empty()) written = std::move(**read);
        }
    }

    const bool found = reason.empty();
    std::optional<std::string> note;
    if (!found) {
        // `pass` leaves `written` empty, while `use_default` fills it with the configured columns,
        // which then take the same path into the record as a real entry.
        switch (spec_.on_missing) {
            case LookupOnMissing::fail: co_return failed(std::move(reason), false);
            case LookupOnMissing::pass: note = reason + "; passed unchanged"; break;
            case LookupOnMissing::use_default:
                note = reason + "; default values used";
                if (spec_.default_values) {
                    written = nlohmann::json::object();
                    for (const auto& [column, value] : *spec_.default_values) (*written)[column] = value;
                }
                break;
        }
    }

    // Recorded before the record is edited, so the effect is there even if a write below fails.
    // `values` is the whole entry or default object, not just the columns `set` copies, and null
    // when the record passes unchanged.
    if (ctx.recorder != nullptr)
        ctx.recorder->record_sink_effect(spec_.id, "lookup",
                                         {{"table", spec_.table},
                                          {"found", found},
                                          {"values", written ? *written : nlohmann::json()},
                                          {"note", note ? nlohmann::json(*note) : nlohmann::json()}});

    if (written) {
        nlohmann::json& record = frame.value.edit();
        for (const auto& [path, column] : set_) {
            // A store entry has had its columns checked above; default values have not, so they
            // are checked here.
            auto it = written->find(column);
            if (it == written->end())
                co_return failed(write_failed(fmt::format("column '{}' is missing", column)), false);
            // Earlier paths may already be written at this point, but the failure carries only the
            // message and the trace, so the half-edited record goes no further.
            if (auto ok = values::json_set_path(record, path, *it); !ok)
                co_return failed(write_failed(ok.error().message), false);
        }
        // Written after the `set` paths, so `into` has the last word where the two overlap.
        if (spec_.into)
            if (auto ok = values::json_set_path(record, *spec_.into, *written); !ok)
                co_return failed(write_failed(ok.error().message), false);
    }

    records::trace_node_step(frame, spec_.id, "lookup", "out", model::TraceStatus::Ok, std::move(note));
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    co_return records::outcome::Continue{std::move(out)};
}

}  // namespace kelm::pipeline::nodes::lookup
