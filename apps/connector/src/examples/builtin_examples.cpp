// The built-in table: one row per document of apps/connector/examples/,
// each compiled in by kelm_embed_text (apps/connector/CMakeLists.txt) as a
// function declared in examples/builtin_texts.hpp, listed in gallery order.
#include <array>

#include "examples/example_catalogue.hpp"

namespace kelm::examples {

std::span<const BuiltinText> builtin_example_table() {
    static const std::array<BuiltinText, 0> table{};
    return table;
}

}  // namespace kelm::examples
