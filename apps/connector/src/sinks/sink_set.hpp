// The sinks start-up built, at most one of each kind, in kind order: what
// the sink nodes deliver to, the status view lists, the engine's
// back-pressure reads and the ordered shutdown drains.
#pragma once

#include <array>
#include <memory>

#include "flow/sinks/sink_kinds.hpp"
#include "sinks/sink.hpp"

namespace kelm::sinks {

class SinkSet {
public:
    // A sink of a kind already held replaces it.
    void add(std::shared_ptr<Sink> sink);
    // None when the kind is not built.
    const std::shared_ptr<Sink>& get(SinkKind kind) const { return sinks_[static_cast<std::size_t>(kind)]; }
    bool has(SinkKind kind) const { return get(kind) != nullptr; }
    // The kinds built.
    SinkKinds built() const;
    // Calls `f` with every built sink, in kind order.
    template <typename F>
    void each(F&& f) const {
        for (const auto& sink : sinks_)
            if (sink) f(sink);
    }

private:
    std::array<std::shared_ptr<Sink>, kSinkKindCount> sinks_;
};

}  // namespace kelm::sinks
