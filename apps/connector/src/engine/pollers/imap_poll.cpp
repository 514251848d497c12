/*
 * Builds the function that polls one IMAP source. Each call checks the spec's settings, gets the
 * connector ledger, and hands both with a delivery callback to `poll_imap_source`. The callback
 * sends each record through the pipeline and returns its verdict.
 */
#include "engine/pollers/imap_poll.hpp"

#include <nlohmann/json.hpp>

#include "flow/conn_ledger/conn_ledger.hpp"
#include "sources/imap/run/imap_source.hpp"

namespace kelm::pipeline::pollers {

// The coroutine reads its captures from the returned function object, so the caller must keep that
// object alive until the poll has finished.
PolledSources::Poll imap_source_poll(std::shared_ptr<const node_env::HttpEnv> env,
                                     boost::asio::any_io_executor blocking) {
    return [env, blocking](const PollSpec& spec, std::shared_ptr<PipelineExecutor> executor,
                 PollReport& report) -> boost::asio::awaitable<Result<void>> {
        const auto* settings = std::get_if<sources::imap::ImapSource>(&spec.settings);
        if (settings == nullptr) co_return fail(fmt::format("'{}' is not an imap source", spec.source_id));
        // Copied because the spec is const and the id has to be the spec's.
        sources::imap::ImapSource source = *settings;
        source.id = spec.source_id;
        auto ledger = conn_ledger::conn_ledger_slot().get();
        if (!ledger) co_return fail(fmt::format("connector ledger: {}", ledger.error().message));
        imap_source::ImapFetchDeps deps;
        deps.ledger = ledger->get();
        deps.blocking = blocking;
        deps.deliver = [executor, id = source.id](
                           nlohmann::json record) -> boost::asio::awaitable<Result<imap_source::ImapDelivery>> {
            std::vector<nlohmann::json> records;
            records.push_back(std::move(record));
            // One record per call, so the tally's counts describe that record alone.
            auto tally = co_await PollerTask::run(std::move(records), executor, "imap", id);
            if (!tally) co_return fail(std::move(tally.error()));
            co_return imap_source::ImapDelivery{tally->first_message, tally->done, tally->failed, tally->retry};
        };
        imap_source::ImapPollReport counts;
        auto result = co_await imap_source::poll_imap_source(source, *env, deps, counts);
        // Added before the result is returned, so a failed poll still reports what it had counted.
        report.items_seen += counts.items_seen;
        report.items_done += counts.items_done;
        report.items_failed += counts.items_failed;
        report.items_retry += counts.items_retry;
        report.records += counts.records;
        for (auto& note : counts.notes) report.notes.push_back(std::move(note));
        co_return result;
    };
}

}  // namespace kelm::pipeline::pollers
