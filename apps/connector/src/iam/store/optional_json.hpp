// An optional column value as JSON: the value, or null when absent.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace kelm::iam {

template <class T>
nlohmann::json opt_json(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace kelm::iam
