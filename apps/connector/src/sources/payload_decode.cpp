#include "sources/payload_decode.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/json_text_reader.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace kelm::sources {
namespace {

// The first `count` characters of a UTF-8 text.
std::string_view preview_of(std::string_view text, std::size_t count = 64) {
    std::size_t i = 0;
    for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) ++i;
    }
    return text.substr(0, i);
}

std::optional<double> parse_number(std::string_view text) {
    // One sign at most: from_chars takes a minus but no plus.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    // A number beyond the range still has its rounding: 0 when too small,
    // an infinity (refused by the caller) when too large. from_chars has
    // checked the form, so strtod reads the same text.
    if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
    if (ec != std::errc{}) return std::nullopt;
    return value;
}

}  // namespace

DecodedPayload decode_payload(std::optional<std::string_view> data_type, std::string_view payload) {
    std::string text = core::utf8_lossy(payload);
    if (data_type == "json") {
        auto parsed = core::parse_json_text(text);
        if (parsed) return {std::move(*parsed), std::nullopt};
        auto error = fmt::format("payload is not valid JSON ({}): {}", parsed.error().message, preview_of(text));
        return {nlohmann::json(std::move(text)), std::move(error)};
    }
    if (data_type == "number") {
        const auto number = parse_number(core::trim_unicode(text));
        if (number && std::isfinite(*number)) return {nlohmann::json(*number), std::nullopt};
        return {nlohmann::json(nullptr), fmt::format("payload is not a number: {}", preview_of(text))};
    }
    return {nlohmann::json(std::move(text)), std::nullopt};
}

}  // namespace kelm::sources
