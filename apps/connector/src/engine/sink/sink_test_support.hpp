// Shared by the sink delivery tests.
#pragma once

#include <initializer_list>

#include "flow/sinks/sink_kinds.hpp"

namespace kelm::pipeline::sink::testing {

inline sinks::SinkKinds kinds(std::initializer_list<sinks::SinkKind> list) {
    sinks::SinkKinds k;
    for (auto kind : list) k.set(kind);
    return k;
}

}  // namespace kelm::pipeline::sink::testing
