/*
 * Looks up the `type` word of a node kind and compiles the settings reader once for its users.
 */
#include "nodes/node_spec.hpp"

#include <tuple>

namespace kelm::pipeline::nodes {

std::string_view node_kind_name(NodeKind kind) {
    const auto& table = core::ChoiceInfo<NodeSpec>::alternatives;
    std::string_view out;
    std::size_t i = 0;
    // Counts rows until the index equals `kind`; with no match `out` stays empty.
    std::apply([&](const auto&... row) { ((i++ == static_cast<std::size_t>(kind) ? (out = row.word, 0) : 0), ...); },
               table);
    return out;
}

}  // namespace kelm::pipeline::nodes

namespace kelm::core {

template Result<pipeline::nodes::NodeSpec> read_value<pipeline::nodes::NodeSpec>(ValueSource&, NullPolicy);

}  // namespace kelm::core
