/*
 * Files each sink under its kind's number, so a later one of that kind takes the slot and empty
 * slots mean unbuilt.
 */
#include "sinks/sink_set.hpp"

namespace kelm::sinks {

void SinkSet::add(std::shared_ptr<Sink> sink) {
    if (!sink) return;
    const auto kind = sink->kind();
    sinks_[static_cast<std::size_t>(kind)] = std::move(sink);
}

SinkKinds SinkSet::built() const {
    SinkKinds out;
    for (std::size_t i = 0; i < sinks_.size(); ++i)
        if (sinks_[i]) out.set(static_cast<SinkKind>(i));
    return out;
}

}  // namespace kelm::sinks
