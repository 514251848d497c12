// Route path templates as the interface document needs them: every
// parameter segment named, and the parameters listed in OpenAPI form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::api {

// Each segment that is exactly "{}" becomes "{param1}", "{param2}", ... in
// path order; every other segment, empty ones included, stays as it is.
std::string name_anonymous_params(std::string_view path_template);

// One {"in":"path","name":...,"required":true,"schema":{"type":"string"}}
// per segment of at least 2 bytes that begins with '{' and ends with '}'.
std::vector<nlohmann::json> path_parameters(std::string_view path);

}  // namespace kelm::api
