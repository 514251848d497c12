#include "printer/drivers/text_template.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace kelm::printer::drivers {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Byte length of the UTF-8 sequence a lead byte opens; stray bytes count as one.
std::size_t char_len(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// The first `n` characters of `value`, and how many characters it has.
std::pair<std::string_view, std::size_t> prefix_chars(std::string_view value, std::size_t n) {
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < value.size() && count < n) {
        pos = std::min(value.size(), pos + char_len(static_cast<unsigned char>(value[pos])));
        ++count;
    }
    return {value.substr(0, pos), count};
}

Result<TextPlaceholder> parse_placeholder(std::string_view inner) {
    const auto colon = inner.find(':');
    const std::string_view name = inner.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char)) {
        return fail(fmt::format("invalid placeholder name '{}'", name));
    }
    TextPlaceholder ph{std::string(name), 0, TextAlign::none};
    if (colon == std::string_view::npos) return ph;
    const std::string_view format = inner.substr(colon + 1);
    auto bad = [&] { return fail(fmt::format("bad format '{}' in placeholder {{{}}}", format, name)); };
    std::string_view digits = format;
    if (format.starts_with('>')) {
        ph.align = TextAlign::right;
        digits = format.substr(1);
    } else if (format.size() >= 2 && format.front() == '0') {
        ph.align = TextAlign::zero;
        digits = format.substr(1);
    } else {
        ph.align = TextAlign::left;
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return bad();
    }
    std::uint64_t width = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), width).ec != std::errc{}) return bad();
    if (width < 1 || width > 4096) {
        return fail(fmt::format("width {} in placeholder {{{}}} must be 1..=4096", width, name));
    }
    ph.width = static_cast<std::size_t>(width);
    return ph;
}

}  // namespace

Result<std::vector<TextPart>> parse_text_template(std::string_view text) {
    std::vector<TextPart> parts;
    std::string literal;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
            literal += '{';
            i += 2;
        } else if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                literal += '}';
                i += 2;
            } else {
                return fail("unmatched '}' in template (use '}}' for a literal brace)");
            }
        } else if (c == '{') {
            const auto close = text.find('}', i + 1);
            if (close == std::string_view::npos) return fail("unclosed '{' in template");
            auto ph = parse_placeholder(text.substr(i + 1, close - i - 1));
            if (!ph) return std::unexpected(ph.error());
            if (!literal.empty()) parts.emplace_back(std::exchange(literal, {}));
            parts.emplace_back(std::move(*ph));
            i = close + 1;
        } else {
            literal += c;
            ++i;
        }
    }
    if (!literal.empty()) parts.emplace_back(std::move(literal));
    return parts;
}

Result<std::string> render_text_template(std::string_view text, const TextLookup& lookup) {
    auto parts = parse_text_template(text);
    if (!parts) return std::unexpected(parts.error());
    std::string out;
    for (const auto& part : *parts) {
        if (const auto* lit = std::get_if<std::string>(&part)) {
            out += *lit;
            continue;
        }
        const auto& ph = std::get<TextPlaceholder>(part);
        auto value = lookup(ph.name);
        if (!value) return fail(fmt::format("unknown placeholder {{{}}}", ph.name));
        if (ph.align == TextAlign::none) {
            out += *value;
            continue;
        }
        auto [cut, count] = prefix_chars(*value, ph.width);
        const std::string pad(ph.width - count, ph.align == TextAlign::zero ? '0' : ' ');
        if (ph.align == TextAlign::left) {
            out += cut;
            out += pad;
        } else {
            out += pad;
            out += cut;
        }
    }
    return out;
}

Result<void> check_text_templates(const std::optional<std::string>& select, const std::optional<std::string>& data,
                                  const std::optional<std::string>& counter, const std::optional<std::string>& status) {
    const std::pair<std::string_view, const std::optional<std::string>*> templates[] = {
        {"select", &select}, {"data", &data}, {"counter", &counter}, {"status", &status}};
    for (const auto& [key, text] : templates) {
        if (!*text) continue;
        if (auto parsed = parse_text_template(**text); !parsed) {
            return fail(fmt::format("{} template: {}", key, parsed.error().message));
        }
    }
    return {};
}

}  // namespace kelm::printer::drivers
