/*
 * Answers what one keyword asks of one value, from the arguments alone and with no shared state.
 * Number checks take one of two paths: two integers are compared or divided exactly in 128 bits,
 * and any other pair goes through long double. Equality builds on that comparison and recurses
 * through arrays and objects. The text helpers adapt patterns for RE2, count characters for length
 * limits, and render types and values for messages.
 */
#include "core/json_schema_keywords.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/char_cut.hpp"
#include "core/json_schema_node.hpp"
#include "core/json_writer.hpp"

namespace kelm::core::jsonschema {
namespace keywords_impl {

using nlohmann::json;

// Longest value text a message quotes, in characters.
constexpr std::size_t kQuotedValueChars = 100;

// Wide enough for every signed and unsigned 64-bit value.
__extension__ typedef __int128 WideInt;

// Looks at how the number is stored, not at its value: 2 is integral here, 2.0 is not and takes
// the long double path.
bool integral(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

WideInt as_int128(const json& v) {
    // Unsigned values need their own read: 18446744073709551615 fetched as a signed 64-bit integer
    // would become -1.
    if (v.is_number_unsigned()) return static_cast<WideInt>(v.get<std::uint64_t>());
    return static_cast<WideInt>(v.get<std::int64_t>());
}

long double as_long_double(const json& v) {
    // Has to come before the next test, because is_number_integer is also true for unsigned
    // numbers.
    if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
    return static_cast<long double>(v.get<double>());
}

}  // namespace keywords_impl

using nlohmann::json;

std::uint8_t value_types(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return kTypeNull;
        case json::value_t::boolean: return kTypeBoolean;
        case json::value_t::object: return kTypeObject;
        case json::value_t::array: return kTypeArray;
        case json::value_t::string: return kTypeString;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return kTypeNumber | kTypeInteger;
        case json::value_t::number_float: {
            const double d = value.get<double>();
            // 2.0 gets both bits (16 + 64 = 80), 2.5 only the number bit. The isfinite test keeps
            // infinity out, since its floor equals itself.
            return std::isfinite(d) && std::floor(d) == d ? kTypeNumber | kTypeInteger : kTypeNumber;
        }
        default: return 0;
    }
}

// Names come out in the table's alphabetical order, not in bit order: 80 gives "integer",
// "number". No bits give an empty string.
std::string type_names(std::uint8_t types) {
    static constexpr std::pair<std::uint8_t, std::string_view> kNames[] = {
        {kTypeArray, "array"},   {kTypeBoolean, "boolean"}, {kTypeInteger, "integer"}, {kTypeNull, "null"},
        {kTypeNumber, "number"}, {kTypeObject, "object"},   {kTypeString, "string"}};
    std::string out;
    for (const auto& [bit, name] : kNames) {
        if ((types & bit) == 0) continue;
        if (!out.empty()) out += ", ";
        out += '"';
        out += name;
        out += '"';
    }
    return out;
}

bool schema_equal(const json& a, const json& b) {
    // Must precede the type test: 1 and 1.0 are stored under different types and would otherwise
    // count as unequal.
    if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!schema_equal(a[i], b[i])) return false;
            return true;
        }
        case json::value_t::object: {
            if (a.size() != b.size()) return false;
            // nlohmann::json keeps object members sorted by key, so walking both objects in step
            // pairs equal keys whatever order the texts had. The size check above keeps `ib` from
            // running past its end.
            auto ib = b.begin();
            for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib)
                if (ia.key() != ib.key() || !schema_equal(ia.value(), ib.value())) return false;
            return true;
        }
        default: return a == b;
    }
}

int compare_numbers(const json& a, const json& b) {
    // Widening lets signed and unsigned meet without wrapping: -1 stays below
    // 18446744073709551615.
    if (keywords_impl::integral(a) && keywords_impl::integral(b)) {
        const keywords_impl::WideInt x = keywords_impl::as_int128(a), y = keywords_impl::as_int128(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const long double x = keywords_impl::as_long_double(a), y = keywords_impl::as_long_double(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

bool is_multiple_of(const json& value, const json& divisor) {
    if (keywords_impl::integral(value) && keywords_impl::integral(divisor)) {
        const keywords_impl::WideInt d = keywords_impl::as_int128(divisor);
        // The zero test guards the remainder, which is undefined for a zero divisor. A value of 0
        // is a multiple of every other divisor.
        return d != 0 && keywords_impl::as_int128(value) % d == 0;
    }
    const long double x = keywords_impl::as_long_double(value), m = keywords_impl::as_long_double(divisor);
    if (m == 0) return false;
    // The division is done in double on purpose, as long double may have a wider range: 1e308 /
    // 0.5 overflows here, then the inverse 2 is whole and the answer is true.
    if (!std::isfinite(static_cast<double>(x) / static_cast<double>(m))) {
        // The quotient leaves the range of numbers: an integer is still a
        // multiple of a divisor that divides 1 (0.5, 0.25, ...).
        const long double inverse = 1.0L / m;
        return std::floor(x) == x && std::floor(inverse) == inverse;
    }
    const long double q = x / m;
    const long double nearest = std::round(q);
    // Decimal fractions are inexact in binary, so 0.3 / 0.1 may miss 3 by a hair. The tolerance
    // grows with the quotient: 3e-9 at 3, and never under 1e-9.
    return std::fabs(q - nearest) <= 1e-9L * std::max<long double>(1.0L, std::fabs(q));
}

std::string re2_pattern(std::string_view source) {
    // Long Unicode property names of ECMAScript patterns, as RE2 spells them.
    static constexpr std::pair<std::string_view, std::string_view> kProperties[] = {
        {"Letter", "L"},           {"Lowercase_Letter", "Ll"}, {"Uppercase_Letter", "Lu"}, {"Titlecase_Letter", "Lt"},
        {"Modifier_Letter", "Lm"}, {"Other_Letter", "Lo"},     {"Mark", "M"},              {"Number", "N"},
        {"Decimal_Number", "Nd"},  {"digit", "Nd"},            {"Letter_Number", "Nl"},    {"Other_Number", "No"},
        {"Punctuation", "P"},      {"punct", "P"},             {"Symbol", "S"},            {"Math_Symbol", "Sm"},
        {"Currency_Symbol", "Sc"}, {"Separator", "Z"},         {"Space_Separator", "Zs"},  {"Other", "C"},
        {"Control", "Cc"},         {"cntrl", "Cc"},
    };
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        // A backslash at the very end has no partner and is copied as it is.
        if (source[i] != '\\' || i + 1 >= source.size()) {
            out.push_back(source[i]);
            continue;
        }
        const char next = source[i + 1];
        if ((next == 'p' || next == 'P') && i + 2 < source.size() && source[i + 2] == '{') {
            const auto close = source.find('}', i + 3);
            if (close != std::string_view::npos) {
                // With the prefix dropped and the long name replaced, \p{gc=Uppercase_Letter}
                // becomes \p{Lu}, and \p{Script=Greek} becomes \p{Greek}. A name not in the table
                // is kept.
                std::string_view name = source.substr(i + 3, close - i - 3);
                for (std::string_view prefix : {"Script=", "sc=", "General_Category=", "gc="})
                    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
                for (const auto& [ecma, short_name] : kProperties)
                    if (name == ecma) name = short_name;
                out += '\\';
                out += next;
                out += '{';
                out += name;
                out += '}';
                i = close;
                continue;
            }
        }
        // Both characters of an escape are consumed together, so in \\p{Letter} the second
        // backslash is not mistaken for the start of a property.
        out.push_back(source[i]);
        out.push_back(next);
        ++i;
    }
    return out;
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is two bytes but counts
    // once. Malformed text is not detected.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string describe_value(const nlohmann::json& value) {
    std::string text = to_json_text(value);
    // This size is in bytes, which is never less than the number of characters, so short texts
    // need no counting.
    if (text.size() <= keywords_impl::kQuotedValueChars) return text;
    std::string_view cut = truncate_chars(text, keywords_impl::kQuotedValueChars);
    // A text of over 100 bytes may still have no more than 100 characters. Nothing was cut then,
    // so no ellipsis is added.
    if (cut.size() == text.size()) return text;
    return std::string(cut) + "…";
}

}  // namespace kelm::core::jsonschema
