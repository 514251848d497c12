// The calling thread's name as `top -H`, `perf` and debuggers show it. The
// kernel keeps 15 characters; a longer name is cut, never refused.
#pragma once

#include <string_view>

namespace kelm::core {

void name_this_thread(std::string_view name);

}  // namespace kelm::core
