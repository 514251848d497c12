/*
 * Turns one JSON value into the bytes PostgreSQL reads for a bound parameter in binary format,
 * picked by the type's name. SqlBindValue::to_sql is the way in: it settles null first, then hands
 * booleans, integers, floats and numerics to a bind helper and encodes the text, JSON, date,
 * timestamp and UUID types in place. Reading numbers and timestamps out of JSON is left to the
 * sql_convert functions, while range checks and byte layout happen here. Bytes reach the caller's
 * string after the last check that can refuse, so a refusal leaves that string unchanged.
 */
#include "nodes/sql/sql_bind.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "nodes/sql/sql_convert.hpp"

namespace kelm::pipeline::nodes::sql {
namespace {

// The binary forms of date and timestamp count from 2000-01-01, not from the 1970 epoch of
// sys_days, so both encodings subtract this day.
constexpr std::chrono::sys_days kPgEpoch = std::chrono::sys_days(std::chrono::year(2000) / 1 / 1);

// Appends an integer most significant byte first, the order of the wire format: int16 258 gives
// the bytes 1, 2. The shift counter has to be signed, since the loop ends when it drops to -8.
template <class T>
void put_be(std::string& out, T v) {
    using U = std::make_unsigned_t<T>;
    // Shifting the unsigned form yields the two's complement bytes of a negative value, so int32
    // -2 becomes FF FF FF FE.
    auto u = static_cast<U>(v);
    for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xFF));
}

// Puts the parameter's type in front of each reason, so the helpers state just what is wrong with
// the value. It borrows the type name and must not outlive the to_sql call that made it.
struct Refusal {
    std::string_view type;
    Result<SqlBound> operator()(std::string_view reason) const {
        return fail(fmt::format("a {} parameter: {}", type, reason));
    }
};

// Collects the answer in an optional that stays empty for whatever is not recognized, such as the
// integer 2, the float 1.0 or an array. Those meet in the last refusal, before a byte is written.
Result<SqlBound> bind_bool(const nlohmann::json& v, const Refusal& refuse, std::string& out) {
    std::optional<bool> b;
    if (v.is_boolean()) {
        b = v.get<bool>();
    } else if (v.is_number_integer()) {
        if (v == 0) b = false;
        if (v == 1) b = true;
    } else if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        // Trimming and lowering serve the comparison alone; the refusal quotes the text as it came
        // in. Words outside the two lists, such as 'off', are refused.
        const std::string w = core::ascii_lower(core::trim_unicode(text));
        if (w == "0" || w == "f" || w == "n" || w == "no" || w == "false") b = false;
        if (w == "1" || w == "t" || w == "y" || w == "yes" || w == "true") b = true;
        if (!b) return refuse(fmt::format("'{}' is not a boolean", text));
    }
    if (!b) return refuse(fmt::format("{} is not a boolean", core::to_json_text(v)));
    out.push_back(*b ? 1 : 0);
    return SqlBound::written;
}

// Reads the value as 64 bits first, then narrows it. The range check has to precede the cast:
// 40000 cast to int16 would go out as -25536 without an error.
Result<SqlBound> bind_int(const nlohmann::json& v, std::string_view type, const Refusal& refuse, std::string& out) {
    auto n = json_to_sql_int(v);
    if (!n) return refuse(n.error().message);
    if (type == "int2") {
        if (*n < std::numeric_limits<std::int16_t>::min() || *n > std::numeric_limits<std::int16_t>::max())
            return refuse("out of range for smallint");
        put_be(out, static_cast<std::int16_t>(*n));
    } else if (type == "int4") {
        if (*n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
            return refuse("out of range for integer");
        put_be(out, static_cast<std::int32_t>(*n));
    } else {
        // This branch takes int8, the one remaining type name that to_sql passes here; the full
        // 64-bit range is valid.
        put_be(out, *n);
    }
    return SqlBound::written;
}

Result<SqlBound> bind_float(const nlohmann::json& v, std::string_view type, const Refusal& refuse, std::string& out) {
    auto d = json_to_sql_float(v);
    if (!d) return refuse(d.error().message);
    if (type == "float4") {
        // The server refuses such a value given as text; bound in binary it
        // would be kept as infinity or zero.
        const auto f = static_cast<float>(*d);
        // An infinity given as such is not finite and passes, while 3.4e39 turns infinite and
        // -1e-50 turns zero by the narrowing and are refused. A tiny value that survives as a
        // subnormal, such as 1.4e-45, is kept.
        if (std::isfinite(*d) && (std::isinf(f) || (f == 0.0F && *d != 0.0))) return refuse("out of range for real");
        put_be(out, std::bit_cast<std::uint32_t>(f));
    } else
        put_be(out, std::bit_cast<std::uint64_t>(*d));
    return SqlBound::written;
}

// PostgreSQL's binary NUMERIC: digit count, weight, sign, display scale, then
// base-10000 digits.
Result<SqlBound> bind_numeric(const std::string& text, const Refusal& refuse, std::string& out) {
    std::string_view t = core::trim_unicode(text);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // Tested after the sign is cut off, so '-nan' is NaN as well. NaN is told by the sign word
    // 0xC000 and has no digit groups.
    if (core::eq_ignore_ascii_case(t, "nan")) {
        put_be<std::int16_t>(out, 0);
        put_be<std::int16_t>(out, 0);
        put_be<std::uint16_t>(out, 0xC000);
        put_be<std::int16_t>(out, 0);
        return SqlBound::written;
    }
    if (t.find_first_of("eE") != std::string_view::npos)
        return refuse(fmt::format("'{}' is not a plain decimal (no exponent)", text));
    const auto dot = t.find('.');
    // Without a point, dot is npos and the whole text is the integer part.
    const std::string_view int_part = t.substr(0, dot);
    const std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : t.substr(dot + 1);
    const auto all_digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // A second point lands in frac_part and fails the digit test, as in '1.2.3'. The size sum
    // refuses a lone '.', yet lets '5.' and '.5' through.
    if (!all_digits(int_part) || !all_digits(frac_part) || int_part.size() + frac_part.size() == 0 || t.size() > 0xFFFF)
        return refuse(fmt::format("'{}' is not a decimal number", text));

    // For an all-zero integer part find_first_not_of returns npos; the min turns that into an
    // empty view instead of an out-of-range substr.
    std::string_view ints = int_part.substr(std::min(int_part.find_first_not_of('0'), int_part.size()));
    // Groups of four from the point outwards.
    std::vector<std::int16_t> groups;
    // The first group takes the odd digits so that the rest align to the point. '123456.7' has
    // lead 2 and weight 1, giving the groups 12 and 3456, then 7000 from the fraction.
    const std::size_t lead = ints.size() % 4;
    int weight = static_cast<int>((ints.size() + 3) / 4) - 1;
    std::size_t pos = 0;
    if (lead != 0) {
        groups.push_back(static_cast<std::int16_t>(std::stoi(std::string(ints.substr(0, lead)))));
        pos = lead;
    }
    for (; pos < ints.size(); pos += 4)
        groups.push_back(static_cast<std::int16_t>(std::stoi(std::string(ints.substr(pos, 4)))));
    for (std::size_t f = 0; f < frac_part.size(); f += 4) {
        std::string g(frac_part.substr(f, 4));
        // Fraction digits are padded on the right because their place counts from the point: '.5'
        // is the group 5000, not 5.
        g.resize(4, '0');
        groups.push_back(static_cast<std::int16_t>(std::stoi(g)));
    }
    if (ints.empty()) weight = -1;
    // Zero groups at the front move the weight down; at the back they go.
    std::size_t first = 0;
    // '0.00001' starts as the groups 0 and 1000 with weight -1; skipping the zero group leaves
    // 1000 with weight -2.
    while (first < groups.size() && groups[first] == 0) {
        ++first;
        --weight;
    }
    std::size_t last = groups.size();
    while (last > first && groups[last - 1] == 0) --last;
    const std::size_t count = last - first;
    // Zero has no groups left, so weight and sign are reset and '-0' is encoded the same as '0'.
    if (count == 0) {
        weight = 0;
        negative = false;
    }
    put_be(out, static_cast<std::int16_t>(count));
    put_be(out, static_cast<std::int16_t>(weight));
    put_be<std::uint16_t>(out, negative ? 0x4000 : 0x0000);
    // The scale is the number of fraction digits as written, not as stored: '0.000' has no groups
    // but keeps scale 3.
    put_be(out, static_cast<std::int16_t>(frac_part.size()));
    for (std::size_t i = first; i < last; ++i) put_be(out, groups[i]);
    return SqlBound::written;
}

// Dashes are dropped wherever they stand, and exactly 32 hex digits must remain. On a bad digit
// `bytes` may already hold the pairs before it, so the caller passes a scratch string.
bool hex_uuid(std::string_view t, std::string& bytes) {
    std::string hex;
    for (char c : t)
        if (c != '-') hex.push_back(c);
    if (hex.size() != 32) return false;
    for (std::size_t i = 0; i < 32; i += 2) {
        const int hi = core::hex_digit_value(hex[i]);
        const int lo = core::hex_digit_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// The day and the time of day are converted apart and then added. The time of day is not negative,
// so cutting nanoseconds to microseconds rounds towards the earlier instant, also for days before
// 2000.
std::int64_t micros_since_2000(const SqlDateTime& dt) {
    using namespace std::chrono;
    return duration_cast<microseconds>(dt.date - kPgEpoch).count() + duration_cast<microseconds>(dt.time).count();
}

}  // namespace

std::string sql_value_text(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : core::to_json_text(value);
}

Result<SqlBound> SqlBindValue::to_sql(std::string_view type, std::string& out) const {
    // Null is settled before the type is looked at, so it binds even for a type that is otherwise
    // refused, such as inet.
    if (value.is_null()) return SqlBound::null;
    const Refusal refuse{type};
    if (type == "bool") return bind_bool(value, refuse, out);
    if (type == "int2" || type == "int4" || type == "int8") return bind_int(value, type, refuse, out);
    if (type == "float4" || type == "float8") return bind_float(value, type, refuse, out);
    if (type == "text" || type == "varchar" || type == "bpchar" || type == "name" || type == "unknown") {
        out += sql_value_text(value);
        return SqlBound::written;
    }
    if (type == "json" || type == "jsonb") {
        // The binary form of jsonb starts with a version byte, 1, ahead of the JSON text; json has
        // no such byte.
        if (type == "jsonb") out.push_back(1);
        out += core::to_json_text(value);
        return SqlBound::written;
    }
    const std::string text = sql_value_text(value);
    if (type == "numeric") return bind_numeric(text, refuse, out);
    if (type == "date") {
        // A date accepts a full timestamp too and takes its UTC day: 2024-05-01T23:30:00-02:00
        // becomes 2024-05-02.
        const auto dt = parse_sql_timestamp(text);
        if (!dt) return refuse(fmt::format("'{}' is not a date (YYYY-MM-DD)", text));
        const auto days = (dt->date - kPgEpoch).count();
        if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max())
            return fail("value too large to transmit");
        put_be(out, static_cast<std::int32_t>(days));
        return SqlBound::written;
    }
    if (type == "timestamp" || type == "timestamptz") {
        // Both types share one parser and one encoding. An offset is resolved to UTC for either,
        // and a text without one is counted as it reads.
        const auto dt = parse_sql_timestamp(text);
        if (!dt)
            return refuse(type == "timestamp" ? fmt::format("'{}' is not a timestamp", text)
                                              : fmt::format("'{}' is not an RFC 3339 timestamp", text));
        put_be(out, micros_since_2000(*dt));
        return SqlBound::written;
    }
    if (type == "uuid") {
        std::string bytes;
        if (!hex_uuid(core::trim_unicode(text), bytes)) return refuse(fmt::format("'{}' is not a UUID", text));
        out += bytes;
        return SqlBound::written;
    }
    // Plain fail, not refuse: this message already carries the type prefix.
    return fail(unsupported_parameter_type(type));
}

std::string unsupported_parameter_type(std::string_view type) {
    return fmt::format(
        "a {} parameter: this type is not supported as a bound value: cast it in the SQL, e.g. ${{x}}::text::{}", type,
        type);
}

}  // namespace kelm::pipeline::nodes::sql
