#include "core/setting_forms.hpp"

namespace kelm::core {

std::vector<std::string> HostKeys::keys() const {
    if (const auto* one = std::get_if<0>(this)) return {*one};
    return std::get<1>(*this);
}

}  // namespace kelm::core
