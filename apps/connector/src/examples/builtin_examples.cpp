// The built-in table: one row per document of apps/connector/examples/, in
// gallery order, each text compiled into kelm_examples by kelm_embed_text
// (apps/connector/CMakeLists.txt). Empty until the documents ship.
#include <array>

#include "examples/example_catalogue.hpp"

namespace kelm::examples {

std::span<const BuiltinText> builtin_example_table() {
    static const std::array<BuiltinText, 0> table{};
    return table;
}

}  // namespace kelm::examples
