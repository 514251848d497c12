// What the apps tests share: readable findings in failure output and JSON
// written as text.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/validation_report.hpp"
#include "iam/role.hpp"

namespace kelm::iam {

inline void PrintTo(const Role& role, std::ostream* os) {
    *os << role.as_str();
}

}  // namespace kelm::iam

namespace kelm::apps {

inline void PrintTo(const Finding& f, std::ostream* os) {
    *os << "{" << f.path << ": " << f.message << "}";
}

namespace testing {

inline nlohmann::json J(std::string_view text) {
    return nlohmann::json::parse(text);
}

}  // namespace testing
}  // namespace kelm::apps
