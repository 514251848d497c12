// Regular expressions of schema `pattern` keywords, compiled once per
// distinct text and shared by every thread that validates.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace kelm::pipeline::openapi {

// The compiled expression, or null when RE2 refuses the text (a refusal is
// remembered too, so it is not compiled again while it stays cached). The
// cache is emptied whole once it holds more than 1024 entries.
std::shared_ptr<const re2::RE2> cached_pattern(std::string_view pattern);

// Entries held now; for tests.
std::size_t pattern_cache_size();

}  // namespace kelm::pipeline::openapi
