/*
 * Decides what kind and value a scalar's text has under the YAML core schema. A table pairs each
 * matcher with a converter, and the converters rely on their matcher having accepted the text, so
 * they read the first character or skip a prefix without checking. resolve_plain_scalar takes the
 * first matching row or falls back to a string. resolve_tagged_scalar uses the same rows but
 * demands the kind that the tag names, and fails otherwise.
 */
#include "core/yaml_scalar.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace kelm::core {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_octal_digit(char c) {
    return c >= '0' && c <= '7';
}
bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty text is refused, so a bare `+`, `0x` or `0o` is not a number and ends up a string.
bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

// At most one sign goes: `--1` leaves `-1`, which is then no run of digits.
std::string_view drop_sign(std::string_view s) {
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    return s;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s == w) return true;
    return false;
}

// --- matchers, one per row of the core schema ---

bool is_null_word(std::string_view s) {
    return one_of(s, {"null", "Null", "NULL", "~", ""});
}
bool is_bool_word(std::string_view s) {
    return one_of(s, {"true", "True", "TRUE", "false", "False", "FALSE"});
}
// Leading zeros are allowed and stay decimal: `007` is 7.
bool is_decimal(std::string_view s) {
    return all_of(drop_sign(s), is_digit);
}
bool is_octal(std::string_view s) {
    // No sign is taken before `0o` or `0x`, so `-0x10` matches no row and is a string.
    return s.starts_with("0o") && all_of(s.substr(2), is_octal_digit);
}
bool is_hex(std::string_view s) {
    return s.starts_with("0x") && all_of(s.substr(2), is_hex_digit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float(std::string_view s) {
    s = drop_sign(s);
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        return i - start;
    };
    // Digits are required after a leading dot but optional after `1.`, so `.5` and `1.` are floats
    // and a lone `.` is not.
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    } else {
        if (digits() == 0) return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            digits();
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        // An exponent mark needs digits, which makes `1e` and `1e+` strings.
        if (digits() == 0) return false;
    }
    // The whole text must be used up: `1.2.3` stops at its second dot and is a string.
    return i == s.size();
}

bool is_inf(std::string_view s) {
    return one_of(drop_sign(s), {".inf", ".Inf", ".INF"});
}
// Unlike infinity, this takes no sign: `-.nan` is a string.
bool is_nan(std::string_view s) {
    return one_of(s, {".nan", ".NaN", ".NAN"});
}

// --- converters ---

ScalarType null_value(std::string_view) {
    return ScalarType{ValueKind::null};
}

ScalarType bool_value(std::string_view s) {
    ScalarType t{ValueKind::boolean};
    // The matcher has let through six words only, so the first letter is enough.
    t.boolean = s.front() == 't' || s.front() == 'T';
    return t;
}

ScalarType float_of(double v) {
    ScalarType t{ValueKind::floating};
    t.number = Number::of_f64(v);
    return t;
}

double parse_double(std::string_view s) {
    // The sign is handled apart because from_chars does not accept a leading `+`. Negating at the
    // end also keeps the sign of `-0.0`.
    bool negative = !s.empty() && s.front() == '-';
    std::string_view body = drop_sign(s);
    double v = 0.0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    // `1e400` takes this branch and becomes infinity. The copy into a std::string supplies the
    // terminator that strtod needs.
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched on overflow and underflow;
        // strtod gives the infinity or the zero the text stands for.
        v = std::strtod(std::string(body).c_str(), nullptr);
    }
    (void)ptr;
    return negative ? -v : v;
}

// An integer that fits no 64-bit type: kind integer, flagged, nearest float.
ScalarType integer_out_of_range(double approx) {
    // The kind says integer while the number is a double, so the flag must be looked at before the
    // number is used as an exact integer.
    ScalarType t{ValueKind::integer};
    t.out_of_range = true;
    t.number = Number::of_f64(approx);
    return t;
}

// Expects digits without sign or prefix, already matched for `base`, so overflow is the only way
// the conversion can fail.
ScalarType unsigned_from(std::string_view digits, int base, bool negative) {
    std::uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        double approx = 0.0;
        // from_chars stores nothing on overflow, so the value is built up again in floating point.
        // `c | 0x20` lowers a hex letter: `F` becomes `f`, which gives 15.
        for (char c : digits) approx = approx * base + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        return integer_out_of_range(negative ? -approx : approx);
    }
    ScalarType t{ValueKind::integer};
    if (!negative) {
        t.number = Number::of_u64(u);
    } else if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // Unsigned subtraction wraps, so the lowest value needs no special case: for u = 2^63, `0
        // - u` is again 2^63, which converts to the int64 minimum. For u = 5 it gives -5.
        t.number = Number::of_i64(static_cast<std::int64_t>(0 - u));
    } else {
        // Magnitudes from 2^63 + 1 up to 2^64 - 1 fit the unsigned type, but their negatives fit
        // no signed one.
        return integer_out_of_range(-static_cast<double>(u));
    }
    return t;
}

ScalarType decimal_value(std::string_view s) {
    bool negative = s.front() == '-';
    return unsigned_from(drop_sign(s), 10, negative);
}
ScalarType octal_value(std::string_view s) {
    return unsigned_from(s.substr(2), 8, false);
}
ScalarType hex_value(std::string_view s) {
    return unsigned_from(s.substr(2), 16, false);
}
ScalarType float_value(std::string_view s) {
    return float_of(parse_double(s));
}
ScalarType inf_value(std::string_view s) {
    double inf = std::numeric_limits<double>::infinity();
    return float_of(s.front() == '-' ? -inf : inf);
}
ScalarType nan_value(std::string_view) {
    return float_of(std::numeric_limits<double>::quiet_NaN());
}

// The YAML 1.2 core schema, tried from the top; the first matching row
// decides. Text matching no row is a string.
struct SchemaRow {
    std::string_view pattern;  // what the matcher accepts, for readers of this table
    ValueKind kind;
    bool (*matches)(std::string_view);
    ScalarType (*convert)(std::string_view);
};

// The decimal row must stay above the float row, because is_float also accepts plain digits: `12`
// would otherwise become 12.0.
constexpr SchemaRow kCoreSchema[] = {
    {"null | Null | NULL | ~ | (empty)", ValueKind::null, is_null_word, null_value},
    {"true | True | TRUE | false | False | FALSE", ValueKind::boolean, is_bool_word, bool_value},
    {"[-+]?[0-9]+", ValueKind::integer, is_decimal, decimal_value},
    {"0o[0-7]+", ValueKind::integer, is_octal, octal_value},
    {"0x[0-9a-fA-F]+", ValueKind::integer, is_hex, hex_value},
    {"[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?", ValueKind::floating, is_float, float_value},
    {"[-+]?(\\.inf|\\.Inf|\\.INF)", ValueKind::floating, is_inf, inf_value},
    {"\\.nan|\\.NaN|\\.NAN", ValueKind::floating, is_nan, nan_value},
};

// The result points into the constant table, or is null when the text is a string.
const SchemaRow* find_row(std::string_view text) {
    for (const auto& row : kCoreSchema)
        if (row.matches(text)) return &row;
    return nullptr;
}

std::string_view tag_name(StandardTag tag) {
    switch (tag) {
        case StandardTag::str: return "!!str";
        case StandardTag::int_: return "!!int";
        case StandardTag::float_: return "!!float";
        case StandardTag::bool_: return "!!bool";
        case StandardTag::null: return "!!null";
    }
    return "!!str";
}

}  // namespace

ScalarType resolve_plain_scalar(std::string_view text) {
    if (const SchemaRow* row = find_row(text)) return row->convert(text);
    return ScalarType{ValueKind::string};
}

Result<ScalarType> resolve_tagged_scalar(StandardTag tag, std::string_view text) {
    // Answered before the table is searched, so `!!str 5` stays a string and this tag cannot fail.
    if (tag == StandardTag::str) return ScalarType{ValueKind::string};
    const SchemaRow* row = find_row(text);
    ValueKind want = tag == StandardTag::int_     ? ValueKind::integer
                     : tag == StandardTag::float_ ? ValueKind::floating
                     : tag == StandardTag::bool_  ? ValueKind::boolean
                                                  : ValueKind::null;
    if (row != nullptr) {
        // No conversion between other kinds takes place: `!!int 1.0` and `!!bool yes` fall through
        // to the error.
        if (row->kind == want) return row->convert(text);
        // `!!float 3` and `!!float 0x10` are floats of the integer's value.
        if (want == ValueKind::floating && row->kind == ValueKind::integer) {
            // `!!float 0x10` gives 16.0. An integer too large for 64 bits already holds its
            // nearest double, so it passes here as well.
            return float_of(row->convert(text).number.as_f64());
        }
    }
    return fail(fmt::format("invalid value: {}, expected a value fitting {}", describe_string(text), tag_name(tag)));
}

}  // namespace kelm::core
