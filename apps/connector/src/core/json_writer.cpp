// The service's JSON text writer: string escaping, the float spelling and the
// streaming writer with compact and indented layouts.
#include "core/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace kelm::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool needs_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

// Copied as it is without a look: printable ASCII but the quote and the
// backslash. Other bytes are escaped, or checked as part of a UTF-8 sequence.
bool plain_ascii(unsigned char c) {
    return c < 0x80 && !needs_escape(c);
}

// Eight bytes at a time: whether any of them is a control character, a
// quote, a backslash or not ASCII (the usual word tricks, exact for "any").
bool word_needs_a_look(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return (below_space | (w & highs) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

// The length of the start of `s` that is plain ASCII.
std::size_t plain_prefix(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (word_needs_a_look(w)) break;
    }
    while (i < s.size() && plain_ascii(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

// Spells a finite double by the float rule (no NaN/infinity handling here),
// in a buffer on the stack and one append: records carry several numbers
// each, and every sink writes them.
void append_finite_f64(std::string& out, double v) {
    // Shortest round-trip digits in scientific form, e.g. "-1.5e-07".
    std::array<char, 32> sci{};
    const auto res = std::to_chars(sci.data(), sci.data() + sci.size(), v, std::chars_format::scientific);
    const char* p = sci.data();
    const char* const end = res.ptr;
    const bool negative = *p == '-';
    if (negative) ++p;

    std::array<char, 24> digits{};
    std::size_t n = 0;
    for (; p != end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    if (p != end) ++p;  // the 'e'
    bool exp_negative = false;
    if (p != end && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    int exponent = 0;
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    if (exp_negative) exponent = -exponent;

    std::array<char, 64> buf{};
    char* o = buf.data();
    const auto put = [&](const char* from, std::size_t count) {
        std::memcpy(o, from, count);
        o += count;
    };
    const auto zeros = [&](std::size_t count) {
        std::memset(o, '0', count);
        o += count;
    };
    if (negative) *o++ = '-';
    if (exponent >= -5 && exponent <= 15) {
        if (exponent >= 0) {
            const auto int_len = static_cast<std::size_t>(exponent + 1);
            if (n <= int_len) {
                put(digits.data(), n);
                zeros(int_len - n);
                put(".0", 2);
            } else {
                put(digits.data(), int_len);
                *o++ = '.';
                put(digits.data() + int_len, n - int_len);
            }
        } else {
            put("0.", 2);
            zeros(static_cast<std::size_t>(-exponent - 1));
            put(digits.data(), n);
        }
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            put(digits.data() + 1, n - 1);
        }
        *o++ = 'e';
        *o++ = exponent < 0 ? '-' : '+';
        o = std::to_chars(o, buf.data() + buf.size(), std::abs(exponent)).ptr;
    }
    out.append(buf.data(), static_cast<std::size_t>(o - buf.data()));
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    const std::size_t clean = plain_prefix(s);
    // Most strings need no escape: one growth of the buffer and one copy.
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + clean + 2, [&](char* buf, std::size_t) {
        buf[old] = '"';
        // An empty view may hold no pointer at all, which memcpy must not get.
        if (clean != 0) std::memcpy(buf + old + 1, s.data(), clean);
        buf[old + clean + 1] = '"';
        return old + clean + (clean == s.size() ? 2 : 1);
    });
    if (clean == s.size()) return;
    std::size_t run_start = clean;
    for (std::size_t i = clean; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (plain_ascii(c)) continue;
        if (c >= 0x80) {
            // A valid sequence is copied as it is; each maximal ill-formed
            // part becomes U+FFFD, as no reader takes invalid UTF-8 back.
            const auto [need, good] = utf8_sequence_at(s, i);
            if (need != 0 && good == need) {
                i += need - 1;
                continue;
            }
            out.append(s.data() + run_start, i - run_start);
            out.append("\xEF\xBF\xBD");
            const std::size_t skip = good == 0 ? 1 : good;
            run_start = i + skip;
            i += skip - 1;
            continue;
        }
        out.append(s.data() + run_start, i - run_start);
        run_start = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
                break;
        }
    }
    out.append(s.data() + run_start, s.size() - run_start);
    out.push_back('"');
}

void append_json_f64(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    append_finite_f64(out, v);
}

std::string format_f64(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    append_finite_f64(out, v);
    return out;
}

JsonWriter::JsonWriter(std::string& out, int indent, int base_depth)
    : out_(out), indent_(indent), base_depth_(base_depth) {}

void JsonWriter::newline_indent(int depth) {
    if (indent_ <= 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth * indent_), ' ');
}

void JsonWriter::before_value() {
    if (pending_key_) {
        pending_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Frame& frame = stack_.back();
    if (!frame.first) out_.push_back(',');
    frame.first = false;
    newline_indent(base_depth_ + static_cast<int>(stack_.size()));
}

void JsonWriter::null() {
    before_value();
    out_.append("null");
}

void JsonWriter::boolean(bool v) {
    before_value();
    out_.append(v ? "true" : "false");
}

void JsonWriter::i64(std::int64_t v) {
    before_value();
    std::array<char, 24> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out_.append(buf.data(), res.ptr);
}

void JsonWriter::u64(std::uint64_t v) {
    before_value();
    std::array<char, 24> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out_.append(buf.data(), res.ptr);
}

void JsonWriter::f64(double v) {
    before_value();
    append_json_f64(out_, v);
}

void JsonWriter::string(std::string_view v) {
    before_value();
    append_json_string(out_, v);
}

void JsonWriter::raw(std::string_view json_text) {
    before_value();
    out_.append(json_text);
}

void JsonWriter::begin_object() {
    before_value();
    out_.push_back('{');
    stack_.push_back(Frame{});
}

void JsonWriter::key(std::string_view name) {
    Frame& frame = stack_.back();
    const bool first = std::exchange(frame.first, false);
    pending_key_ = true;
    // The usual key, short plain ASCII in compact text, goes in with
    // its comma, quotes and colon in one append.
    constexpr std::size_t kShort = 48;
    if (indent_ <= 0 && name.size() <= kShort && plain_prefix(name) == name.size()) {
        std::array<char, kShort + 4> buf;
        std::size_t n = 0;
        if (!first) buf[n++] = ',';
        buf[n++] = '"';
        if (!name.empty()) std::memcpy(buf.data() + n, name.data(), name.size());
        n += name.size();
        buf[n++] = '"';
        buf[n++] = ':';
        out_.append(buf.data(), n);
        return;
    }
    if (!first) out_.push_back(',');
    newline_indent(base_depth_ + static_cast<int>(stack_.size()));
    append_json_string(out_, name);
    out_.append(indent_ > 0 ? ": " : ":");
}

void JsonWriter::end_object() {
    const bool empty = stack_.back().first;
    stack_.pop_back();
    if (!empty) newline_indent(base_depth_ + static_cast<int>(stack_.size()));
    out_.push_back('}');
}

void JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    stack_.push_back(Frame{});
}

void JsonWriter::end_array() {
    const bool empty = stack_.back().first;
    stack_.pop_back();
    if (!empty) newline_indent(base_depth_ + static_cast<int>(stack_.size()));
    out_.push_back(']');
}

void JsonWriter::value(const nlohmann::json& v) {
    using Type = nlohmann::json::value_t;
    switch (v.type()) {
        case Type::null:
        case Type::discarded: null(); return;
        case Type::boolean: boolean(v.get<bool>()); return;
        case Type::number_integer: i64(v.get<std::int64_t>()); return;
        case Type::number_unsigned: u64(v.get<std::uint64_t>()); return;
        case Type::number_float: f64(v.get<double>()); return;
        case Type::string: string(v.get_ref<const std::string&>()); return;
        case Type::array:
            begin_array();
            for (const auto& element : v) value(element);
            end_array();
            return;
        case Type::object:
            // nlohmann::json keeps members in a std::map, so iteration is
            // already in byte order of the names.
            begin_object();
            for (const auto& [name, member] : v.items()) {
                key(name);
                value(member);
            }
            end_object();
            return;
        case Type::binary:
            // Binary values never come from JSON text; write their bytes as
            // an array of numbers so the text stays valid.
            begin_array();
            for (auto byte : v.get_binary()) u64(byte);
            end_array();
            return;
    }
}

std::string to_json_text(const nlohmann::json& v) {
    std::string out;
    JsonWriter w(out);
    w.value(v);
    return out;
}

std::string to_pretty_json_text(const nlohmann::json& v) {
    std::string out;
    JsonWriter w(out, 2);
    w.value(v);
    return out;
}

}  // namespace kelm::core
