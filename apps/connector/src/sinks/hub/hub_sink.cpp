#include "sinks/hub/hub_sink.hpp"

namespace kelm::sinks::hub {

boost::asio::awaitable<SinkOutcome> HubSink::deliver(SinkRecord record) {
    if (publish_) publish_(record.record);
    co_return SinkOutcome{"hub", "ok", std::nullopt};
}

}  // namespace kelm::sinks::hub
