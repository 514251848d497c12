// Shared JSON values that are torn down leaves first. nlohmann's destructor
// keeps deep values off the call stack by moving every member of each
// container onto a heap stack of its own before freeing it, which for the
// shallow records the flow hands around costs a third of building them.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace kelm::core {

// Empties the value's containers from the leaves up, to `depth` levels;
// what lies deeper is left to nlohmann's destructor.
void release_json_tree(nlohmann::json& value, int depth = 32);

// The value in a shared handle whose last holder releases it as above.
std::shared_ptr<const nlohmann::json> make_shared_json(nlohmann::json&& value);
std::shared_ptr<const nlohmann::json> make_shared_json(const nlohmann::json& value);

}  // namespace kelm::core
