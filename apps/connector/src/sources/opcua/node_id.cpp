/*
 * Converts node ids between text and the stack's NodeId value. Reading goes from left to right:
 * the optional namespace part is cut off first, then one letter selects how the remainder is read,
 * and the first part that does not fit ends the attempt with an error. The small helpers either
 * take characters off the front of a view or report failure, so no exception is needed for bad
 * text. Writing picks the letter from the type held in the identifier, and puts GUID digits in
 * upper case.
 */
#include "sources/opcua/node_id.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace kelm::sources::opcua {

namespace {

// Accepts digits only, so signs, blanks and an empty text are refused. The upper limit comes from
// T: "65536" does not fit a 16-bit target, from_chars reports it as out of range, and out keeps
// its value.
template <class T>
bool read_decimal(std::string_view text, T& out) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// Reads `count` hex digits from the front of `text` into `out`.
template <class T>
bool take_hex(std::string_view& text, std::size_t count, T& out) {
    if (text.size() < count) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        int digit = core::hex_digit_value(text[i]);
        if (digit < 0) return false;
        // Each digit shifts the earlier ones up by four bits: "FA75" gives 15, 250, 4007 and then
        // 64117. The count must match the width of T, since the cast below would drop higher bits.
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    out = static_cast<T>(value);
    text.remove_prefix(count);
    return true;
}

bool take_dash(std::string_view& text) {
    if (text.empty() || text.front() != '-') return false;
    text.remove_prefix(1);
    return true;
}

// 8-4-4-4-12 hexadecimal digits, either case, optionally in braces.
std::optional<Guid> parse_guid(std::string_view text) {
    // 36 is 32 digits plus four dashes, and braces add two. With the length fixed here, the reads
    // below use up the whole text and nothing can trail behind the last digit.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    Guid guid;
    if (!take_hex(text, 8, guid.data1) || !take_dash(text) || !take_hex(text, 4, guid.data2) || !take_dash(text) ||
        !take_hex(text, 4, guid.data3) || !take_dash(text) || !take_hex(text, 2, guid.data4[0]) ||
        !take_hex(text, 2, guid.data4[1]) || !take_dash(text)) {
        return std::nullopt;
    }
    // The fourth group filled data4[0] and data4[1]; the twelve digits of the last group fill the
    // other six bytes.
    for (std::size_t i = 2; i < 8; ++i) {
        if (!take_hex(text, 2, guid.data4[i])) return std::nullopt;
    }
    return guid;
}

}  // namespace

Result<NodeId> parse_node_id(std::string_view text) {
    NodeId id;
    std::string_view rest = text;
    if (rest.starts_with("ns=")) {
        // The first ';' ends the namespace part. For "ns=2;s=Name" it is at position 4, so one
        // character, "2", is read as the index and "s=Name" remains.
        auto semicolon = rest.find(';');
        if (semicolon == std::string_view::npos) return fail("namespace index is not followed by ';'");
        if (!read_decimal(rest.substr(3, semicolon - 3), id.namespace_index)) {
            return fail("namespace index must be a number from 0 to 65535");
        }
        rest.remove_prefix(semicolon + 1);
    }
    // The size test comes first so that rest[0] and rest[1] exist; "ns=2;" leaves nothing and
    // stops here.
    if (rest.size() < 2 || rest[1] != '=' || std::string_view("isgb").find(rest[0]) == std::string_view::npos) {
        return fail("expected an identifier i=, s=, g= or b=");
    }
    const char kind = rest[0];
    const std::string_view value = rest.substr(2);
    switch (kind) {
        case 'i': {
            std::uint32_t number = 0;
            if (!read_decimal(value, number)) return fail("numeric identifier must be a number from 0 to 4294967295");
            id.identifier = number;
            break;
        }
        case 's':
            if (value.empty()) return fail("string identifier is empty");
            id.identifier = std::string(value);
            break;
        case 'g': {
            auto guid = parse_guid(value);
            if (!guid) return fail("guid identifier must be 8-4-4-4-12 hexadecimal digits");
            id.identifier = *guid;
            break;
        }
        // Only 'b' can arrive here, because the check above lets just four letters through. A new
        // letter there needs its own case.
        default: {
            if (value.empty()) return fail("opaque identifier is empty");
            auto bytes = core::base64_decode(value);
            if (!bytes) return fail("opaque identifier is not base64");
            id.identifier = Opaque{std::move(*bytes)};
            break;
        }
    }
    return id;
}

// The final branch relies on Opaque being the only other type in the identifier; std::get would
// throw for anything else.
std::string format_node_id(const NodeId& id) {
    std::string out = id.namespace_index == 0 ? std::string() : fmt::format("ns={};", id.namespace_index);
    if (const auto* number = std::get_if<std::uint32_t>(&id.identifier)) {
        out += fmt::format("i={}", *number);
    } else if (const auto* name = std::get_if<std::string>(&id.identifier)) {
        out += "s=" + *name;
    } else if (const auto* guid = std::get_if<Guid>(&id.identifier)) {
        const auto& d = guid->data4;
        out += fmt::format("g={:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", guid->data1,
                           guid->data2, guid->data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    } else {
        out += "b=" + core::base64_encode(std::span<const std::uint8_t>(std::get<Opaque>(id.identifier).bytes));
    }
    return out;
}

}  // namespace kelm::sources::opcua
