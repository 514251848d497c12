/*
 * Accepts whatever value it is given and always reports success.
 */
#include "connector/var_value.hpp"

namespace kelm::connector {
Result<void> check_var_value(std::string_view) {
    return {};
}
}  // namespace kelm::connector
