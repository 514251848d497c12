/*
 * Checks a JSON value against a schema by recursion: validate_against_schema tests nullable, type
 * and enum first, then hands numbers, strings, arrays and objects to a helper for that kind, and
 * last evaluates oneOf, anyOf and allOf. The array and object helpers call back into it for
 * elements and members. From the checking functions an empty optional means valid, and the first
 * message found travels up unchanged, except that oneOf and anyOf drop the messages of their
 * branches. The only state kept between calls is the pattern cache.
 */
#include "flow/openapi/schema_validate.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <re2/re2.h>

#include "flow/openapi/pattern_cache.hpp"

namespace kelm::pipeline::openapi {
namespace {

using nlohmann::json;

// Plain decimal with the fewest digits that read back to the same value,
// never an exponent (10, 9.5, 0.0001).
std::string plain_decimal(double value) {
    // Fixed notation of a double can run to about 330 characters: 309 digits for the largest
    // values, and a long run of zeros after the point for the smallest.
    std::array<char, 400> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buffer.data(), end);
}

// A bound given as a non-negative whole number (written either way).
std::optional<std::uint64_t> whole_bound(const json& schema, const char* key) {
    const auto it = schema.find(key);
    if (it == schema.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // True for unsigned values as well, but those have returned above, so only signed storage gets
    // here. A bound of -1 counts as absent, and so does 2.0, which is stored as a float.
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// Accepts any numeric form; a bound of another kind, such as the string "10", counts as absent.
std::optional<double> number_bound(const json& schema, const char* key) {
    const auto it = schema.find(key);
    if (it == schema.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives code points
// instead of bytes: "é" is C3 A9 and counts as 1.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++count;
    return count;
}

// Reads up to three digits per part and demands a dot between parts. "1.2.3" reaches the end of
// the text with parts at 3 and fails on the last line.
bool is_ipv4(std::string_view text) {
    if (text.size() > 15) return false;
    std::size_t parts = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        unsigned value = 0;
        // The three-digit stop keeps value at 999 or less. In "1234" the loop leaves the 4 unread,
        // and the dot test below refuses it.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        // Zero digits covers empty text, doubled dots and a trailing dot as in "1.2.3."; a lone 0
        // is fine, while 01 is refused.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        ++parts;
        if (i == text.size()) break;
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

// The longest IPv6 text, with a dotted quad at its end, has 45 characters. The copy is needed
// because inet_pton reads up to a terminating null, which a string_view does not promise.
bool is_ipv6(std::string_view text) {
    if (text.empty() || text.size() > 45) return false;
    const std::string copy(text);
    std::array<unsigned char, 16> out{};
    return inet_pton(AF_INET6, copy.c_str(), out.data()) == 1;
}

// Both bounds are inclusive and compared as doubles, so 5.0 passes a maximum of 5.
std::optional<std::string> check_number(const json& value, const json& schema) {
    const double v = value.get<double>();
    if (const auto minimum = number_bound(schema, "minimum"); minimum && v < *minimum)
        return fmt::format("number below minimum={}", plain_decimal(*minimum));
    if (const auto maximum = number_bound(schema, "maximum"); maximum && v > *maximum)
        return fmt::format("number above maximum={}", plain_decimal(*maximum));
    return std::nullopt;
}

std::optional<std::string> check_string(const std::string& text, const json& schema) {
    const std::size_t length = scalar_count(text);
    if (const auto min = whole_bound(schema, "minLength"); min && length < *min)
        return fmt::format("string shorter than minLength={}", *min);
    if (const auto max = whole_bound(schema, "maxLength"); max && length > *max)
        return fmt::format("string longer than maxLength={}", *max);
    // PartialMatch searches anywhere in the text, so `b+` accepts "abbc"; a pattern has to carry
    // its own anchors, as `^b` does to refuse "abc".
    if (const auto it = schema.find("pattern"); it != schema.end() && it->is_string()) {
        const auto& pattern = it->get_ref<const std::string&>();
        // A pattern RE2 refuses (back-references, look-arounds) is not applied.
        if (const auto re = cached_pattern(pattern); re && !re2::RE2::PartialMatch(text, *re))
            return fmt::format("string does not match pattern `{}`", pattern);
    }
    if (const auto it = schema.find("format"); it != schema.end() && it->is_string()) {
        const auto& format = it->get_ref<const std::string&>();
        if (!check_format(format, text)) return fmt::format("string not a valid {}", format);
    }
    return std::nullopt;
}

// Elements are checked before the count: [1] against string items with minItems 5 reports the
// type, not the length. An items value in array form accepts each element, because
// validate_against_schema passes everything for a schema that is not an object.
std::optional<std::string> check_array(const json& value, const json& schema) {
    if (const auto items = schema.find("items"); items != schema.end()) {
        for (const auto& element : value)
            if (auto message = validate_against_schema(element, *items)) return message;
    }
    if (const auto min = whole_bound(schema, "minItems"); min && value.size() < *min)
        return fmt::format("array shorter than minItems={}", *min);
    if (const auto max = whole_bound(schema, "maxItems"); max && value.size() > *max)
        return fmt::format("array longer than maxItems={}", *max);
    return std::nullopt;
}

std::optional<std::string> check_object(const json& value, const json& schema) {
    if (const auto required = schema.find("required"); required != schema.end() && required->is_array()) {
        for (const auto& name : *required)
            if (name.is_string() && !value.contains(name.get_ref<const std::string&>()))
                return fmt::format("missing required property `{}`", name.get_ref<const std::string&>());
    }
    const auto properties = schema.find("properties");
    // additionalProperties is consulted only beside a properties object: with additionalProperties
    // false alone, {"x":1} passes.
    if (properties == schema.end() || !properties->is_object()) return std::nullopt;
    // nlohmann's default object is sorted by key, so the violation reported first follows key
    // order, not the order in the document. Members without a schema are passed over here and left
    // to the check below.
    for (const auto& [key, member] : value.items()) {
        const auto property = properties->find(key);
        if (property == properties->end()) continue;
        if (auto message = validate_against_schema(member, *property)) return message;
    }
    // Only the literal false closes the object; a schema given here compares unequal to false and
    // is not applied.
    if (const auto extra = schema.find("additionalProperties"); extra != schema.end() && *extra == false) {
        for (const auto& [key, member] : value.items())
            if (!properties->contains(key)) return fmt::format("additional property `{}` not allowed", key);
    }
    return std::nullopt;
}

// Handles a single name or a list of names, where one accepting name is enough. 5 against
// ["string","null"] collects both names and yields "expected type string|null, got number".
std::optional<std::string> check_type_member(const json& value, const json& type) {
    if (type.is_string()) {
        const auto& name = type.get_ref<const std::string&>();
        if (type_accepts(name, value)) return std::nullopt;
        return fmt::format("expected type `{}`, got {}", name, json_kind_name(value));
    }
    if (!type.is_array()) return std::nullopt;
    std::string names;
    for (const auto& name : type) {
        if (!name.is_string()) continue;
        if (type_accepts(name.get_ref<const std::string&>(), value)) return std::nullopt;
        if (!names.empty()) names += '|';
        names += name.get_ref<const std::string&>();
    }
    // A list that holds no strings, such as [1,2] or an empty one, sets no constraint.
    if (names.empty()) return std::nullopt;
    return fmt::format("expected type {}, got {}", names, json_kind_name(value));
}

}  // namespace

// Integers and floats share the name "number", which is why 3.0 against integer reads "expected
// type `integer`, got number".
std::string_view json_kind_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "number";
        case json::value_t::string: return "string";
        case json::value_t::array:
        case json::value_t::binary: return "array";
        case json::value_t::object: break;
    }
    return "object";
}

bool type_accepts(std::string_view name, const json& value) {
    if (name == "null") return value.is_null();
    if (name == "boolean") return value.is_boolean();
    if (name == "number") return value.is_number();
    // Decided by how the parser stored the number, not by its value: 3.0 and 3e0 are floats, and
    // so is a whole number too large for 64 bits.
    if (name == "integer") return value.is_number_integer() || value.is_number_unsigned();
    if (name == "string") return value.is_string();
    if (name == "array") return value.is_array();
    if (name == "object") return value.is_object();
    return true;
}

// The uri and email tests only look for marker characters, in any order: "a.b@c" passes as an
// email and "/a" as a uri.
bool check_format(std::string_view format, std::string_view text) {
    if (format == "uri") return text.find("://") != std::string_view::npos || text.starts_with('/');
    if (format == "email") return text.find('@') != std::string_view::npos && text.find('.') != std::string_view::npos;
    if (format == "ipv4") return is_ipv4(text);
    if (format == "ipv6") return is_ipv6(text);
    return true;
}

// nlohmann's own == treats 1 and 1.0 as equal, so arrays and objects are walked here by hand to
// keep the two apart at every depth.
bool same_json(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
        // Whole numbers of either signedness compare as whole numbers.
        if (a.is_number_float() != b.is_number_float()) return false;
        if (a.is_number_float()) return a.get<double>() == b.get<double>();
        return a == b;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Both objects iterate in sorted key order, so equal key sets line up pair by pair; the
        // size test above keeps ib from running past its end.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same_json(*ia, *ib)) return false;
        return true;
    }
    return a == b;
}

std::optional<std::string> validate_against_schema(const json& value, const json& schema) {
    if (!schema.is_object()) return std::nullopt;
    // A literal true ends validation for null at once, before type, enum or the combinators are
    // looked at. A nullable of 1 does not equal true, so null then goes on to the type check.
    if (value.is_null()) {
        if (const auto nullable = schema.find("nullable"); nullable != schema.end() && *nullable == true)
            return std::nullopt;
    }
    if (const auto type = schema.find("type"); type != schema.end()) {
        if (auto message = check_type_member(value, *type)) return message;
    }
    // An empty enum refuses every value that gets here, since found stays false.
    if (const auto allowed = schema.find("enum"); allowed != schema.end() && allowed->is_array()) {
        bool found = false;
        for (const auto& candidate : *allowed) {
            if (same_json(value, candidate)) {
                found = true;
                break;
            }
        }
        if (!found) return "value not in enum";
    }
    // Chosen by the value's kind, not by the schema's type: maxLength without a type limits
    // strings and leaves numbers alone. Null and booleans have no checks of this sort.
    std::optional<std::string> by_kind;
    if (value.is_number()) {
        by_kind = check_number(value, schema);
    } else if (value.is_string()) {
        by_kind = check_string(value.get_ref<const std::string&>(), schema);
    } else if (value.is_array()) {
        by_kind = check_array(value, schema);
    } else if (value.is_object()) {
        by_kind = check_object(value, schema);
    }
    if (by_kind) return by_kind;
    // Every option runs, because the count decides. The value 1 satisfies both {"type":"number"}
    // and {"minimum":0}, so matched is 2 and the value is refused; an empty list gives 0 and is
    // refused too.
    if (const auto one_of = schema.find("oneOf"); one_of != schema.end() && one_of->is_array()) {
        std::size_t matched = 0;
        for (const auto& option : *one_of)
            if (!validate_against_schema(value, option)) ++matched;
        if (matched != 1) return fmt::format("oneOf: {} schemas matched (expected 1)", matched);
    }
    // Stops at the first option that accepts; an empty list matches nothing and refuses the value.
    if (const auto any_of = schema.find("anyOf"); any_of != schema.end() && any_of->is_array()) {
        bool matched = false;
        for (const auto& option : *any_of) {
            if (!validate_against_schema(value, option)) {
                matched = true;
                break;
            }
        }
        if (!matched) return "anyOf: no schema matched";
    }
    // Unlike the two above, this passes on the failing option's own message, and an empty list
    // accepts.
    if (const auto all_of = schema.find("allOf"); all_of != schema.end() && all_of->is_array()) {
        for (const auto& option : *all_of)
            if (auto message = validate_against_schema(value, option)) return message;
    }
    return std::nullopt;
}

}  // namespace kelm::pipeline::openapi
