/*
 * Turns a JSON value into one fixed text and hashes a version's definitions and flow through it
 * with SHA-256. The helpers append to a single string while walking the value recursively, so
 * equal content gives equal bytes. Any change to the spacing, escapes or number format written
 * here changes the hashes of unchanged versions.
 */
#include "release/versions/version_hash.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"

namespace kelm::release::versions {
namespace {

void append_canonical_string(std::string& out, std::string_view text) {
    constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        // Where `char` is signed, bytes from 0x80 up are negative and would pass the control
        // character test below. As unsigned they are copied as they are, so UTF-8 text stays
        // unescaped.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// Writes exponents from -5 to 15 in plain decimals and others in scientific form. The result has a
// `.` or an `e` in it, so 1.0 never reads like the integer 1.
void append_canonical_float(std::string& out, double value) {
    // JSON has no text for infinities and NaN, and the parsing below needs the `e` that theirs
    // lacks.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest round-trip digits in scientific form, "-d.ddde+XX".
    char buffer[40];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const std::size_t e_at = text.find('e');
    std::string_view mantissa = text.substr(0, e_at);
    // The sign is written first so that only digits remain; negative zero becomes `-0.0`.
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa)
        if (c != '.') digits.push_back(c);
    const int exponent = std::atoi(std::string(text.substr(e_at + 1)).c_str());

    // 0.00001 has exponent -5 and gives `0.`, four zeros and `1`; 1e16 is past the upper end and
    // stays `1e16`.
    if (exponent >= -5 && exponent <= 15) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
            return;
        }
        // 1234.5 has digits `12345` and exponent 3, so four digits go before the point. 100.0 has
        // only the digit `1` and is filled up to `100.0`.
        const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integer_digits) {
            out += digits;
            out.append(integer_digits - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, integer_digits);
            out.push_back('.');
            out.append(digits, integer_digits);
        }
        return;
    }
    out.push_back(digits.front());
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(exponent);
}

void append_canonical(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            // The value type's objects are ordered maps: iteration is byte order.
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                append_canonical_string(out, key);
                out.push_back(':');
                append_canonical(out, member);
            }
            out.push_back('}');
            return;
        }
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                append_canonical(out, element);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::string: append_canonical_string(out, value.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        // Signed and unsigned 3 both give `3`, in line with `json_identical`.
        case nlohmann::json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_float: append_canonical_float(out, value.get<double>()); return;
        // No reader of the service makes binary values; they have no JSON text.
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::null: out += "null"; return;
    }
}

}  // namespace

std::string canonical_json_text(const nlohmann::json& value) {
    std::string out;
    append_canonical(out, value);
    return out;
}

std::string version_hash(const pipeline::model::FlowDoc& flow, const Defs& defs) {
    // The two members are written in their byte order without building one
    // value that would copy the whole document.
    std::string text = "{\"defs\":";
    append_canonical(text, core::to_json_value(defs));
    // `defs` sorts before `flow`, so the text equals the canonical text of one object holding
    // both.
    text += ",\"flow\":";
    append_canonical(text, flow.to_json_value());
    text.push_back('}');
    return core::sha256_hex(text);
}

}  // namespace kelm::release::versions
