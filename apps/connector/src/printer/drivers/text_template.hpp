// `{field}` text templates of the text-line printers: parsing with widths
// and alignment, and rendering through a caller's lookup. Errors are plain
// message texts that the callers prefix with the template's key.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace kelm::printer::drivers {

enum class TextAlign { none, left, right, zero };

struct TextPlaceholder {
    std::string name;
    std::size_t width = 0;
    TextAlign align = TextAlign::none;
};

using TextPart = std::variant<std::string, TextPlaceholder>;

using TextLookup = std::function<std::optional<std::string>(std::string_view name)>;

Result<std::vector<TextPart>> parse_text_template(std::string_view text);
Result<std::string> render_text_template(std::string_view text, const TextLookup& lookup);
// Parses `select`, `data`, `counter`, `status` in this order.
Result<void> check_text_templates(const std::optional<std::string>& select, const std::optional<std::string>& data,
                                  const std::optional<std::string>& counter, const std::optional<std::string>& status);

}  // namespace kelm::printer::drivers
