/*
 * Builds the function that runs one SFTP poll. It copies the settings, fetches the ledger, opens
 * the store, passes these with the delivery and reconnect callbacks to `poll_sftp_source`, then
 * closes the store. A failure before the store opens returns early with nothing to close. The
 * store and both callbacks live in the coroutine frame, so they are valid only during that poll.
 */
#include "engine/pollers/sftp_poll_service.hpp"

#include <utility>
#include <variant>

#include "flow/conn_ledger/conn_ledger.hpp"
#include "flow/remote_fs/open_store.hpp"
#include "sources/sftp/run/sftp_poll.hpp"

namespace kelm::pipeline::sftp_source {

pollers::PolledSources::Poll make_sftp_poll(SftpPollServices services) {
    // `services` stays in the closure, which must outlive the running coroutine.
    return [services = std::move(services)](const pollers::PollSpec& spec, std::shared_ptr<PipelineExecutor> executor,
                                            pollers::PollReport& report) -> boost::asio::awaitable<Result<void>> {
        const auto* settings = std::get_if<SftpSource>(&spec.settings);
        if (settings == nullptr) co_return fail("not an sftp source");
        SftpSource source = *settings;
        source.id = spec.source_id;
        auto ledger = conn_ledger::conn_ledger_slot().get();
        if (!ledger) co_return fail(std::move(ledger.error()));
        const remote_fs::StoreContext context{*services.env, services.data_dir, services.blocking};
        auto store = co_await remote_fs::open_remote_fs(source.conn, source.id, context);
        if (!store) co_return fail(std::move(store.error().message));
        std::unique_ptr<remote_fs::RemoteFs> open = std::move(*store);
        DeliverRecords deliver = [executor, id = source.id](std::vector<nlohmann::json> records) {
            return pollers::PollerTask::run(std::move(records), executor, "sftp", id);
        };
        // A successful reconnect destroys the old store, so its earlier pointer must be dropped
        // for the returned one. On failure `open` keeps the closed store and stays non-null.
        auto reconnect = [&]() -> boost::asio::awaitable<Result<remote_fs::RemoteFs*>> {
            co_await open->close();
            auto again = co_await remote_fs::open_remote_fs(source.conn, source.id, context);
            if (!again) co_return fail(std::move(again.error().message));
            open = std::move(*again);
            co_return open.get();
        };
        auto polled = co_await poll_sftp_source(
            PollParts{open.get(), source, *services.env, **ledger, deliver, report, services.blocking, reconnect});
        // Reached when the poll returns an error too; `open` is then the latest store.
        co_await open->close();
        co_return polled;
    };
}

}  // namespace kelm::pipeline::sftp_source
