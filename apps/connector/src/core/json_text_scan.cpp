// The lexical half of the JSON text reader: literals, numbers, strings with
// their escapes and UTF-8 check, and whole values skipped or built as
// nlohmann::json. The cursor-level operations live in json_text_reader.cpp.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace kelm::core {

namespace {

// Bytes a string may hold as they are: everything from U+0020 to U+007F but
// the quotation mark and the backslash. Anything else stops the fast scan.
constexpr std::array<bool, 256> make_plain_table() {
    std::array<bool, 256> t{};
    // The loop variable is an int, so each index is a plain non-negative number. U+007F is
    // included, since JSON bars unescaped control characters only below U+0020.
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = false;
    t['\\'] = false;
    return t;
}
// Built at compile time with one entry for each value of an unsigned char. Look it up with
// unsigned bytes only, since a negative plain char would turn into an index far outside the table.
constexpr std::array<bool, 256> kPlain = make_plain_table();

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
}

// Length of the well-formed UTF-8 sequence starting at `s` (whose first byte
// is 0x80 or above), or 0 when it is malformed, overlong, a surrogate or
// beyond U+10FFFF.
std::size_t utf8_sequence_length(const unsigned char* s, std::size_t available) {
    // The caller must make sure that one byte is readable; `available` is consulted only once the
    // lead byte has told how many are needed. `lo` and `hi` bound the second byte alone, the one
    // place where the special lead bytes differ from the rest.
    const unsigned char c = s[0];
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only spell code points below U+0080, which fit
    // in one byte.
    if (in_range(c, 0xC2, 0xDF)) {
        len = 2;
    } else if (c == 0xE0) {
        len = 3;
        // After 0xE0 a second byte below 0xA0 would spell a code point under U+0800, which belongs
        // in two bytes.
        lo = 0xA0;
    } else if (in_range(c, 0xE1, 0xEC) || c == 0xEE || c == 0xEF) {
        len = 3;
    } else if (c == 0xED) {
        len = 3;
        // 0xED 0xA0 would begin U+D800, so stopping at 0x9F keeps the whole surrogate range out.
        hi = 0x9F;
    } else if (c == 0xF0) {
        len = 4;
        // After 0xF0 a second byte below 0x90 would spell a code point under U+10000, an overlong
        // form.
        lo = 0x90;
    } else if (in_range(c, 0xF1, 0xF3)) {
        len = 4;
    } else if (c == 0xF4) {
        len = 4;
        // 0xF4 0x8F 0xBF 0xBF is U+10FFFF, the last code point, so a higher second byte is
        // refused.
        hi = 0x8F;
    } else {
        // Continuation bytes with no lead (0x80 to 0xBF), 0xC0, 0xC1 and everything from 0xF5 up
        // end here.
        return 0;
    }
    // Must come before the reads of s[1] and beyond, or a sequence cut off by the end of the text
    // would be read past its end.
    if (available < len) return 0;
    if (!in_range(s[1], lo, hi)) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if (!in_range(s[i], 0x80, 0xBF)) return 0;
    }
    return len;
}

// The end of a string that `skip_plain_value` passes, from just after its
// opening quote: the position after the closing quote, or npos when the
// string ends early or holds what only the exact walk judges.
std::size_t plain_string_end(const unsigned char* s, std::size_t n, std::size_t p) {
    // Each round jumps over a run of plain bytes, then deals with the one byte that stopped it:
    // closing quote, escape, control character or the start of a UTF-8 sequence. Nothing is
    // decoded or stored, and npos says only that this scan gives up, not that the string is
    // invalid.
    for (;;) {
        while (p < n && kPlain[s[p]]) ++p;
        if (p >= n) return std::string_view::npos;
        const unsigned char c = s[p];
        if (c == '"') return p + 1;
        if (c == '\\') {
            if (n - p < 2) return std::string_view::npos;
            const unsigned char e = s[p + 1];
            if (e == 'u') {
                // Surrogates are left to the exact walk.
                if (n - p < 6) return std::string_view::npos;
                int cp = 0;
                for (std::size_t i = 2; i < 6; ++i) {
                    const int h = hex_digit_value(static_cast<char>(s[p + i]));
                    if (h < 0) return std::string_view::npos;
                    cp = cp * 16 + h;
                }
                // Even a correct surrogate pair gives up here, because checking the pairing is the
                // work of `parse_escape`.
                if (cp >= 0xD800 && cp <= 0xDFFF) return std::string_view::npos;
                p += 6;
                continue;
            }
            if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
                return std::string_view::npos;
            p += 2;
            continue;
        }
        if (c < 0x20) return std::string_view::npos;
        const std::size_t len = utf8_sequence_length(s + p, n - p);
        if (len == 0) return std::string_view::npos;
        p += len;
    }
}

// Whether a number that did not fit a double is too large (rather than too
// small): the decimal exponent of its first significant digit decides. `tok`
// is the number without its sign and holds at least one non-zero digit.
bool magnitude_is_large(std::string_view tok) {
    std::size_t i = 0;
    std::int64_t int_digits = 0;
    std::int64_t lead = 0;  // decimal exponent of the first non-zero digit
    bool found = false;
    for (; i < tok.size() && is_digit(tok[i]); ++i) {
        // Until the integer part ends, `lead` holds the index of the first non-zero digit counted
        // from the left; it is turned into an exponent below.
        if (!found && tok[i] != '0') {
            found = true;
            lead = int_digits;
        }
        ++int_digits;
    }
    // For 12345 the index is 0 and there are 5 digits, so the exponent is 4. For 0.05 nothing is
    // found in the integer part, and the fraction loop sets -2 from the second decimal place.
    if (found) lead = int_digits - 1 - lead;
    if (i < tok.size() && tok[i] == '.') {
        ++i;
        std::int64_t place = 0;
        for (; i < tok.size() && is_digit(tok[i]); ++i) {
            --place;
            if (!found && tok[i] != '0') {
                found = true;
                lead = place;
            }
        }
    }
    std::int64_t exp = 0;
    if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) neg = tok[i++] == '-';
        for (; i < tok.size() && is_digit(tok[i]); ++i) {
            // Digits past this bound are read but not added, so `exp` stays below ten thousand
            // million and cannot overflow however long the exponent is.
            if (exp < 1'000'000'000) exp = exp * 10 + (tok[i] - '0');
        }
        if (neg) exp = -exp;
    }
    // 1e400 gives 0 + 400, so it is large; 0.001e-400 gives -3 - 400, so it is small. A plain test
    // of the sign of the exponent would misjudge a number with hundreds of digits before or after
    // the point.
    return lead + exp > 0;
}

}  // namespace

// The caller has already consumed the first letter, so `rest` is "ull", "rue" or "alse". The
// position moves past a wrong letter before the error is made. What follows the word is not looked
// at here.
Result<void> JsonTextSource::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) return fail(error_at("EOF while parsing a value", text_.size()));
        if (text_[pos_++] != expected) return fail(error_here("expected ident"));
    }
    return {};
}

// `pos_` must stand on a minus sign or a digit, as both value readers check before they call. The
// token is first walked by JSON's grammar, gathering an integer on the way; only when it has a
// fraction, an exponent or too many digits is the same stretch converted again as a double.
Result<Number> JsonTextSource::parse_number() {
    const char* s = text_.data();
    const std::size_t n = text_.size();
    const std::size_t start = pos_;
    const bool negative = s[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= n) return fail(error_here("EOF while parsing a value"));

    std::uint64_t magnitude = 0;
    bool is_float = false;
    if (s[pos_] == '0') {
        ++pos_;
        // JSON forbids leading zeros, so 01 is an error rather than 0 followed by 1.
        if (pos_ < n && is_digit(s[pos_])) return fail(error_peek("invalid number"));
    } else if (s[pos_] >= '1' && s[pos_] <= '9') {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        for (; pos_ < n && is_digit(s[pos_]); ++pos_) {
            const auto d = static_cast<std::uint64_t>(s[pos_] - '0');
            // The test runs before the multiplication so that nothing wraps. With
            // 1844674407370955161 gathered, a next digit 5 gives a limit of 1844674407370955161
            // and is accepted, making the largest 64-bit value; a 6 lowers the limit by one and
            // turns the number into a float.
            if (magnitude > (kMax - d) / 10) {
                is_float = true;  // too large for 64 bits: read as a float
            } else {
                magnitude = magnitude * 10 + d;
            }
        }
    } else {
        // Reached only after a minus sign with no digit behind it, such as -x; the offending byte
        // is consumed before the error is made.
        ++pos_;
        return fail(error_here("invalid number"));
    }

    if (pos_ < n && s[pos_] == '.') {
        ++pos_;
        if (pos_ >= n) return fail(error_peek("EOF while parsing a value"));
        if (!is_digit(s[pos_])) return fail(error_peek("invalid number"));
        while (pos_ < n && is_digit(s[pos_])) ++pos_;
        // The form decides the kind, not the value: 1.0 is a float though it is whole, and so is
        // 1e2.
        is_float = true;
    }
    if (pos_ < n && (s[pos_] == 'e' || s[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n && (s[pos_] == '+' || s[pos_] == '-')) ++pos_;
        if (pos_ >= n) return fail(error_here("EOF while parsing a value"));
        // Consumes the one digit an exponent must have; the loop after it takes the others, if
        // there are more.
        if (!is_digit(s[pos_++])) return fail(error_here("invalid number"));
        while (pos_ < n && is_digit(s[pos_])) ++pos_;
        is_float = true;
    }

    if (!is_float) {
        // Non-negative integers come out as u64 even when they would fit i64, so i64 is used for
        // negative numbers only.
        if (!negative) return Number::of_u64(magnitude);
        // JSON's -0 has no integer form; it stays the float -0.0.
        if (magnitude == 0) return Number::of_f64(-0.0);
        // 9223372036854775808 is one more than the largest int64_t, so it cannot be cast and then
        // negated. That magnitude gets its own line, and larger negative ones fall through to the
        // float conversion.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (magnitude < kMinMagnitude) return Number::of_i64(-static_cast<std::int64_t>(magnitude));
        if (magnitude == kMinMagnitude) return Number::of_i64(std::numeric_limits<std::int64_t>::min());
    }

    double value = 0.0;
    // Converts from `start`, so the minus sign is included. `from_chars` ignores the locale and
    // does not need a terminated string, which matters because the number may be followed by more
    // JSON.
    const auto [end, ec] = std::from_chars(s + start, s + pos_, value);
    if (ec == std::errc::result_out_of_range) {
        // `from_chars` gives the same error code for too large and too small and leaves `value`
        // untouched, so the text itself has to tell them apart. 1e400 is refused, while 1e-400
        // becomes zero with its sign kept.
        if (magnitude_is_large(text_.substr(start + (negative ? 1 : 0), pos_ - start - (negative ? 1 : 0)))) {
            return fail(error_here("number out of range"));
        }
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || end != s + pos_) {
        return fail(error_here("invalid number"));
    }
    // JSON has no way to write infinity, so none may leave here as a number.
    if (std::isinf(value)) return fail(error_here("number out of range"));
    return Number::of_f64(value);
}

// Entered with `pos_` just after the backslash. Appends the decoded character to `scratch_`, which
// `parse_string` has already filled with the text before the escape.
Result<void> JsonTextSource::parse_escape() {
    const std::size_t n = text_.size();
    auto read_hex4 = [&]() -> Result<std::uint32_t> {
        if (n - pos_ < 4) {
            // Moves to the end so that the error is placed where the text runs out, not at the
            // start of the digits.
            pos_ = n;
            return fail(error_here("EOF while parsing a string"));
        }
        std::uint32_t v = 0;
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
            const int h = hex_digit_value(text_[pos_ + static_cast<std::size_t>(i)]);
            ok = ok && h >= 0;
            // A bad digit gives a negative `h`; the mask keeps the shift arithmetic harmless while
            // `ok` remembers the failure. All four characters are consumed before that failure is
            // reported.
            v = (v << 4) | static_cast<std::uint32_t>(h & 0xF);
        }
        pos_ += 4;
        if (!ok) return fail(error_here("invalid escape"));
        return v;
    };

    if (pos_ >= n) return fail(error_here("EOF while parsing a string"));
    switch (text_[pos_++]) {
        case '"': scratch_ += '"'; return {};
        case '\\': scratch_ += '\\'; return {};
        case '/': scratch_ += '/'; return {};
        case 'b': scratch_ += '\b'; return {};
        case 'f': scratch_ += '\f'; return {};
        case 'n': scratch_ += '\n'; return {};
        case 'r': scratch_ += '\r'; return {};
        case 't': scratch_ += '\t'; return {};
        case 'u': break;
        default: return fail(error_here("invalid escape"));
    }
    auto first = read_hex4();
    if (!first) return fail(std::move(first.error()));
    std::uint32_t cp = *first;
    // A code unit from 0xDC00 to 0xDFFF can only be the second half of a pair, so it is refused as
    // the first.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate must be followed at once by `\u` and a
        // trailing one; together they name one code point.
        for (char expected : {'\\', 'u'}) {
            if (pos_ >= n) return fail(error_here("EOF while parsing a string"));
            if (text_[pos_++] != expected) return fail(error_here("unexpected end of hex escape"));
        }
        auto second = read_hex4();
        if (!second) return fail(std::move(second.error()));
        if (*second < 0xDC00 || *second > 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
        // Each half carries ten bits. For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    // No surrogate can reach this line, so what is appended is a real code point.
    append_utf8(scratch_, cp);
    return {};
}

// `pos_` must stand on the opening quote, which is skipped unchecked. A string without escapes is
// returned as a view into the text, with no copy; one with escapes is built in `scratch_`, and
// that view holds only until the next string with an escape is read. Callers that keep the result
// must copy it first.
Result<std::string_view> JsonTextSource::parse_string() {
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    ++pos_;  // the opening quotation mark
    // `run` marks the start of the bytes not yet copied to `scratch_`. In ab\ncd, "ab" is appended
    // when the backslash is met, then the line feed, and `run` moves on to "cd", which is appended
    // at the closing quote.
    std::size_t run = pos_;
    bool escaped = false;
    for (;;) {
        while (pos_ < n && kPlain[s[pos_]]) ++pos_;
        if (pos_ >= n) return fail(error_at("EOF while parsing a string", n));
        const unsigned char c = s[pos_];
        if (c == '"') {
            std::string_view out;
            if (escaped) {
                scratch_.append(text_.data() + run, pos_ - run);
                out = scratch_;
            } else {
                out = text_.substr(run, pos_ - run);
            }
            ++pos_;
            return out;
        }
        if (c == '\\') {
            if (!escaped) {
                // Cleared at the first escape only, so strings without one leave `scratch_` as it
                // was.
                scratch_.clear();
                escaped = true;
            }
            scratch_.append(text_.data() + run, pos_ - run);
            ++pos_;
            if (auto r = parse_escape(); !r) return fail(std::move(r.error()));
            run = pos_;
            continue;
        }
        if (c < 0x20) {
            ++pos_;
            return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        const std::size_t len = utf8_sequence_length(s + pos_, n - pos_);
        if (len == 0) {
            ++pos_;
            return fail(error_here("invalid unicode code point"));
        }
        // The sequence stays part of the current run and is copied or viewed byte for byte.
        pos_ += len;
    }
}

// A quick pass over one value that builds nothing and makes no errors. It works on the local `p`
// and stores it in `pos_` only on success, so after false the exact walk can start again from the
// same place and report the precise error. False therefore means "not judged here", not "invalid".
bool JsonTextSource::skip_plain_value() {
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    std::size_t p = pos_;
    std::size_t depth = 0;                     // levels opened here
    // Level 0 stands for being outside the containers opened here and its entry is not used, hence
    // the extra element.
    std::array<bool, kMaxDepth + 1> object{};  // per level: an object, not an array
    auto ws = [&] {
        while (p < n && (s[p] == ' ' || s[p] == '\n' || s[p] == '\t' || s[p] == '\r')) ++p;
    };
    auto string = [&] {
        if (p >= n || s[p] != '"') return false;
        ++p;
        const std::size_t end = plain_string_end(s, n, p);
        if (end == std::string_view::npos) return false;
        p = end;
        return true;
    };
    auto literal = [&](std::string_view word) {
        if (n - p < word.size() || text_.compare(p, word.size(), word) != 0) return false;
        p += word.size();
        return true;
    };
    // Without an exponent and with at most 300 integer digits a number is
    // always finite; others take the exact walk's range check.
    auto number = [&] {
        if (s[p] == '-') ++p;
        if (p >= n) return false;
        const std::size_t digits = p;
        if (s[p] == '0') {
            ++p;
            if (p < n && is_digit(static_cast<char>(s[p]))) return false;
        } else if (s[p] >= '1' && s[p] <= '9') {
            while (p < n && is_digit(static_cast<char>(s[p]))) ++p;
        } else {
            return false;
        }
        // Counts the integer digits only, without the sign; digits after the point cannot make a
        // number infinite.
        if (p - digits > 300) return false;
        if (p < n && s[p] == '.') {
            ++p;
            if (p >= n || !is_digit(static_cast<char>(s[p]))) return false;
            while (p < n && is_digit(static_cast<char>(s[p]))) ++p;
        }
        return p >= n || (s[p] != 'e' && s[p] != 'E');
    };
    auto key = [&] {
        if (!string()) return false;
        ws();
        if (p >= n || s[p] != ':') return false;
        ++p;
        return true;
    };
    for (;;) {
        ws();
        if (p >= n) return false;
        const unsigned char c = s[p];
        if (c == '[' || c == '{') {
            // `depth_` counts the levels already open around this value, so both together are held
            // to the limit. This also keeps the index `++depth` inside `object`.
            if (depth_ + depth >= kMaxDepth) return false;
            object[++depth] = c == '{';
            ++p;
            ws();
            // An empty container is closed at once and then treated as an ended value. Only here
            // may a closing bracket directly follow the opening one; after a comma it makes the
            // scan give up.
            if (p < n && s[p] == (c == '{' ? '}' : ']')) {
                ++p;
                --depth;
            } else {
                // The first key and its colon are consumed here, so that the next round always
                // starts at a value, in objects as in arrays.
                if (c == '{' && !key()) return false;
                continue;
            }
        } else if (c == '"') {
            if (!string()) return false;
        } else if (c == 'n' || c == 't' || c == 'f') {
            if (!literal(c == 'n' ? "null" : c == 't' ? "true" : "false")) return false;
        } else if (c == '-' || is_digit(static_cast<char>(c))) {
            if (!number()) return false;
        } else {
            return false;
        }
        // A value ended: close the levels it ends, or go on to the next one.
        for (;;) {
            // The outermost value is complete. What follows it is left for the caller to judge.
            if (depth == 0) {
                pos_ = p;
                return true;
            }
            ws();
            if (p >= n) return false;
            // One value may close several levels. In {"a":[1,2]} the 2 ends at depth 2, the
            // bracket lowers it to 1, the brace to 0, and the scan is done.
            if (s[p] == (object[depth] ? '}' : ']')) {
                ++p;
                --depth;
                continue;
            }
            if (s[p] != ',') return false;
            ++p;
            if (object[depth]) {
                ws();
                if (!key()) return false;
            }
            break;
        }
    }
}

// The exact walk: it uses the same helpers in the same order as `parse_value_into` but keeps no
// value, so malformed input fails here as it would when read. Nested values recurse, one call per
// level.
Result<void> JsonTextSource::skip_value() {
    const int c = skip_ws();
    switch (c) {
        case -1: return fail(error_peek("EOF while parsing a value"));
        case 'n': ++pos_; return parse_ident("ull");
        case 't': ++pos_; return parse_ident("rue");
        case 'f': ++pos_; return parse_ident("alse");
        case '"': {
            auto s = parse_string();
            if (!s) return fail(std::move(s.error()));
            return {};
        }
        case '[': {
            if (auto r = open_container(); !r) return r;
            for (;;) {
                auto more = advance_element();
                if (!more) return fail(std::move(more.error()));
                // False is taken as the end of the array, with nothing left to consume here.
                if (!*more) return {};
                if (auto r = skip_value(); !r) return r;
            }
        }
        case '{': {
            if (auto r = open_container(); !r) return r;
            for (;;) {
                auto more = advance_key();
                if (!more) return fail(std::move(more.error()));
                if (!*more) return {};
                // The key is dropped, but reading it still checks its escapes and its UTF-8.
                if (auto k = parse_string(); !k) return fail(std::move(k.error()));
                if (auto r = parse_colon(); !r) return r;
                if (auto r = skip_value(); !r) return r;
            }
        }
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                auto num = parse_number();
                if (!num) return fail(std::move(num.error()));
                return {};
            }
            return fail(error_peek("expected value"));
    }
}

// On failure the partly built value is discarded and only the error is returned.
Result<nlohmann::json> JsonTextSource::parse_value() {
    nlohmann::json out;
    if (auto r = parse_value_into(out); !r) return fail(std::move(r.error()));
    return out;
}

// Each value is read where it will stay (an array's new element, an
// object's member), so no value is moved up a level after it is read.
Result<void> JsonTextSource::parse_value_into(nlohmann::json& out) {
    const int c = skip_ws();
    switch (c) {
        case -1: return fail(error_peek("EOF while parsing a value"));
        case 'n':
            ++pos_;
            if (auto r = parse_ident("ull"); !r) return r;
            out = nullptr;
            return {};
        case 't':
            ++pos_;
            if (auto r = parse_ident("rue"); !r) return r;
            out = true;
            return {};
        case 'f':
            ++pos_;
            if (auto r = parse_ident("alse"); !r) return r;
            out = false;
            return {};
        case '"': {
            auto s = parse_string();
            if (!s) return fail(std::move(s.error()));
            // A copy is needed, because the view may lie in `scratch_`, which a later string
            // overwrites.
            out = nlohmann::json::string_t(*s);
            return {};
        }
        case '[': {
            if (auto r = open_container(); !r) return r;
            // The type must be set before `get_ptr`, which gives null when the value holds another
            // type. `out` is not assigned again afterwards, so the reference to its array stays
            // good throughout the loop.
            out = nlohmann::json(nlohmann::json::value_t::array);
            auto& items = *out.get_ptr<nlohmann::json::array_t*>();
            for (;;) {
                auto more = advance_element();
                if (!more) return fail(std::move(more.error()));
                if (!*more) return {};
                // The reference to the new element survives the recursive call, since nothing is
                // added to `items` until that call returns.
                if (auto r = parse_value_into(items.emplace_back()); !r) return r;
            }
        }
        case '{': {
            if (auto r = open_container(); !r) return r;
            out = nlohmann::json(nlohmann::json::value_t::object);
            auto& members = *out.get_ptr<nlohmann::json::object_t*>();
            for (;;) {
                auto more = advance_key();
                if (!more) return fail(std::move(more.error()));
                if (!*more) return {};
                auto k = parse_string();
                if (!k) return fail(std::move(k.error()));
                // Keys in byte order (as the service writes them) go in at
                // the end without a search.
                nlohmann::json* member = nullptr;
                // With "a" and "b" stored, "c" is appended at the end, while "b" again or "aa"
                // takes the lookup below. The comparison is strict, so a repeat of the last key is
                // never treated as new.
                if (members.empty() || members.rbegin()->first < *k) {
                    // The key is copied into the map before its value is read, because reading the
                    // value may reuse `scratch_` and change what `k` shows.
                    member = &members.emplace_hint(members.end(), std::string(*k), nullptr)->second;
                } else {
                    member = &members[std::string(*k)];
                    *member = nullptr;  // the last of a repeated key wins
                }
                if (auto r = parse_colon(); !r) return r;
                if (auto r = parse_value_into(*member); !r) return r;
            }
        }
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                auto num = parse_number();
                if (!num) return fail(std::move(num.error()));
                // The kind is carried over into the matching nlohmann type, so 1 is stored as
                // unsigned, -1 as signed and 1.0 as a float. `json_equal` depends on that
                // difference.
                switch (num->kind) {
                    case Number::Kind::i64: out = num->i; return {};
                    case Number::Kind::u64: out = num->u; return {};
                    case Number::Kind::f64: out = num->f; return {};
                }
            }
            return fail(error_peek("expected value"));
    }
}

}  // namespace kelm::core
