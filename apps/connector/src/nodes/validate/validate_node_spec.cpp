// The validate node's settings reader and writer, compiled once here.
#include "nodes/validate/validate_node_spec.hpp"

namespace kelm::core {

template Result<pipeline::nodes::validate::ValidateNodeSpec> read_value<pipeline::nodes::validate::ValidateNodeSpec>(
    ValueSource&, NullPolicy);
template void write_value<pipeline::nodes::validate::ValidateNodeSpec>(
    JsonWriter&, const pipeline::nodes::validate::ValidateNodeSpec&);

}  // namespace kelm::core
