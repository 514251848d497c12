#include "sinks/storage/storage_sink.hpp"

#include <future>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "sinks/outcome_channel.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::sinks::storage {
namespace {

SinkOutcome storage_outcome(const Result<void>& written) {
    if (written) return {"storage", "ok", std::nullopt};
    return {"storage", "error", fmt::format("storage insert failed: {}", written.error().message)};
}

}  // namespace

boost::asio::awaitable<SinkOutcome> StorageSink::deliver(SinkRecord in) {
    if (!store_) co_return SinkOutcome{"storage", "unconfigured", "storage not configured"};
    // Queued for the history writer, the write never waits.
    if (!blocking_ || store_->has_writer()) co_return storage_outcome(store_->write(in.record));
    auto answer = std::make_shared<OutcomeChannel>(co_await boost::asio::this_coro::executor);
    // As the push sink's writer does: the pool holds the channel only while
    // it answers, so that its last reference goes with the waiter.
    blocking_([store = store_, record = in.record, weak = std::weak_ptr<OutcomeChannel>(answer)] {
        auto outcome = storage_outcome(store->write(record));
        if (const auto channel = weak.lock()) channel->complete(std::move(outcome));
    });
    co_return co_await answer->wait(in.timeout, "storage");
}

std::optional<std::future<void>> StorageSink::drain() {
    if (!store_ || !store_->has_writer()) return std::nullopt;
    // The writer writes what it holds; the shutdown bounds the wait.
    return std::async(std::launch::async, [store = store_] { store->flush(); });
}

}  // namespace kelm::sinks::storage
