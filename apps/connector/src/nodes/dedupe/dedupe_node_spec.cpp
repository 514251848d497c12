// The dedupe node's settings reader and writer, compiled once here, and its
// scope rule.
#include "nodes/dedupe/dedupe_node_spec.hpp"

#include "core/text.hpp"

namespace kelm::core {

template Result<pipeline::nodes::dedupe::DedupeNodeSpec> read_value<pipeline::nodes::dedupe::DedupeNodeSpec>(
    ValueSource&, NullPolicy);
template void write_value<pipeline::nodes::dedupe::DedupeNodeSpec>(JsonWriter&,
                                                                   const pipeline::nodes::dedupe::DedupeNodeSpec&);

}  // namespace kelm::core

namespace kelm::pipeline::nodes::dedupe {

Result<std::string> dedupe_scope(const DedupeNodeSpec& spec) {
    const std::string_view scope = spec.scope ? core::trim_unicode(*spec.scope) : std::string_view{};
    // Bytes, not characters: the scope is a column of the key table.
    if (scope.size() > kMaxDedupeScopeBytes) return fail("`scope` is longer than 128 characters");
    if (scope.empty()) return spec.id;
    return std::string(scope);
}

}  // namespace kelm::pipeline::nodes::dedupe
