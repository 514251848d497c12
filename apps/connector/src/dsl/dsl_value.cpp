// The value rules of the DSL: what is true, what reads as a number, how a
// value prints and how two values compare and combine.
#include "dsl/dsl_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "dsl/dsl_number.hpp"

namespace kelm::dsl {

namespace {

bool same_word(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

bool is_decimal_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

namespace {

// The parts of a decimal text without its sign: its integer and fraction
// digits and its exponent (held at 10^9); none for any other text. Views
// into the text, so that a long number is read without a copy.
struct DecimalShape {
    std::string_view whole;
    std::string_view fraction;
    std::int64_t exponent = 0;
};

std::optional<DecimalShape> read_decimal_shape(std::string_view s) {
    DecimalShape d;
    std::size_t i = 0;
    while (i < s.size() && is_decimal_digit(s[i])) ++i;
    d.whole = s.substr(0, i);
    if (i < s.size() && s[i] == '.') {
        const std::size_t from = ++i;
        while (i < s.size() && is_decimal_digit(s[i])) ++i;
        d.fraction = s.substr(from, i - from);
    }
    if (d.whole.empty() && d.fraction.empty()) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            exp_negative = s[i] == '-';
            ++i;
        }
        if (i == s.size() || !is_decimal_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_decimal_digit(s[i])) {
            if (d.exponent < 1'000'000'000) d.exponent = d.exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (exp_negative) d.exponent = -d.exponent;
    }
    if (i != s.size()) return std::nullopt;
    return d;
}

// The sign taken off a text, and whether it was "-".
bool take_sign(std::string_view& s) {
    if (s.empty() || (s.front() != '+' && s.front() != '-')) return false;
    const bool negative = s.front() == '-';
    s.remove_prefix(1);
    return negative;
}

}  // namespace

std::optional<double> dsl_read_number(std::string_view text) {
    std::string_view s = text;
    const bool negative = take_sign(s);
    if (s.empty()) return std::nullopt;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (same_word(s, "inf") || same_word(s, "infinity")) return negative ? -kInf : kInf;
    if (same_word(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // The shape first: from_chars alone would take "nan(1)" and hex-free
    // forms this language does not write.
    const auto shape = read_decimal_shape(s);
    if (!shape) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: the decimal magnitude tells an
        // overflow (an infinity) from an underflow (zero).
        const std::size_t first = shape->whole.find_first_not_of('0');
        const std::int64_t magnitude =
            first != std::string_view::npos
                ? shape->exponent + static_cast<std::int64_t>(shape->whole.size() - first)
                : shape->exponent - static_cast<std::int64_t>(
                                        std::min(shape->fraction.find_first_not_of('0'), shape->fraction.size()));
        value = magnitude > 0 ? kInf : 0.0;
    } else if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

bool DslValue::truth() const {
    if (const auto* n = as_num()) return *n != 0;  // NaN != 0 holds
    if (const auto* s = as_str()) return !s->empty();
    if (const auto* b = as_bool()) return *b;
    return false;
}

std::optional<double> DslValue::to_number() const {
    if (const auto* n = as_num()) return *n;
    if (const auto* b = as_bool()) return *b ? 1.0 : 0.0;
    if (const auto* s = as_str()) return dsl_read_number(*s);
    return std::nullopt;
}

std::string DslValue::to_text() const {
    if (const auto* n = as_num()) return dsl_number_text(*n);
    if (const auto* s = as_str()) return *s;
    if (const auto* b = as_bool()) return *b ? "true" : "false";
    return "null";
}

namespace {

// The order of two decimal texts by their exact values (-1, 0, 1); none
// when either is not a plain decimal (inf, nan, an exponent past nine
// digits). Two long serials or codes can read as one double.
std::optional<int> exact_decimal_order(std::string_view a, std::string_view b) {
    struct Decimal {
        int sign = 0;
        std::string digits;      // significant digits, no leading or trailing zeros
        std::int64_t point = 0;  // the value is 0.digits x 10^point
    };
    const auto read = [](std::string_view s) -> std::optional<Decimal> {
        const bool negative = take_sign(s);
        const auto shape = read_decimal_shape(s);
        if (!shape || shape->exponent >= 1'000'000'000 || shape->exponent <= -1'000'000'000) return std::nullopt;
        std::string all;
        all.reserve(shape->whole.size() + shape->fraction.size());
        all.append(shape->whole).append(shape->fraction);
        const std::size_t first = all.find_first_not_of('0');
        if (first == std::string::npos) return Decimal{};  // zero, of either sign
        Decimal d;
        d.sign = negative ? -1 : 1;
        d.digits = all.substr(first, all.find_last_not_of('0') - first + 1);
        d.point = static_cast<std::int64_t>(shape->whole.size()) - static_cast<std::int64_t>(first) + shape->exponent;
        return d;
    };
    const auto x = read(a);
    const auto y = read(b);
    if (!x || !y) return std::nullopt;
    if (x->sign != y->sign) return x->sign < y->sign ? -1 : 1;
    if (x->sign == 0) return 0;
    int magnitude = 0;
    if (x->point != y->point)
        magnitude = x->point < y->point ? -1 : 1;
    else if (const int c = x->digits.compare(y->digits); c != 0)
        magnitude = c < 0 ? -1 : 1;
    return x->sign * magnitude;
}

// The order of two values that both read as numbers: by their doubles, and
// where those tie, two texts by their exact decimals.
int number_order(const DslValue& a, const DslValue& b, double x, double y) {
    if (x != y) return x < y ? -1 : 1;
    if (const auto* s = a.as_str())
        if (const auto* t = b.as_str())
            if (const auto exact = exact_decimal_order(*s, *t)) return *exact;
    return 0;
}

}  // namespace

bool DslValue::loose_eq(const DslValue& a, const DslValue& b) {
    if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
    if (a.as_bool() && b.as_bool()) return *a.as_bool() == *b.as_bool();
    const auto x = a.to_number();
    const auto y = b.to_number();
    if (x && y) return *x == *y && number_order(a, b, *x, *y) == 0;
    return a.to_text() == b.to_text();
}

namespace {

Result<void> joined_text_fits(const std::string& left, const std::string& right) {
    if (left.size() + right.size() > kDslMaxTextBytes)
        return fail(fmt::format("text longer than {} bytes", kDslMaxTextBytes));
    return {};
}

}  // namespace

Result<DslValue> dsl_eval_binary(DslOp op, DslValue&& left, const DslValue& right) {
    auto* text = std::get_if<std::string>(&left.v);
    if (op != DslOp::Add || text == nullptr || !right.as_str()) return dsl_eval_binary(op, std::as_const(left), right);
    if (auto fits = joined_text_fits(*text, *right.as_str()); !fits) return std::unexpected(std::move(fits.error()));
    text->append(*right.as_str());
    return std::move(left);
}

Result<DslValue> dsl_eval_binary(DslOp op, const DslValue& left, const DslValue& right) {
    switch (op) {
        case DslOp::Or: return DslValue::boolean(left.truth() || right.truth());
        case DslOp::And: return DslValue::boolean(left.truth() && right.truth());
        case DslOp::Eq: return DslValue::boolean(DslValue::loose_eq(left, right));
        case DslOp::Ne: return DslValue::boolean(!DslValue::loose_eq(left, right));
        case DslOp::Gt:
        case DslOp::Lt:
        case DslOp::Ge:
        case DslOp::Le: {
            if (left.is_null() || right.is_null()) return DslValue::boolean(false);
            const auto x = left.to_number();
            const auto y = right.to_number();
            if (x && y) {
                // NaN is in no order with anything.
                if (std::isnan(*x) || std::isnan(*y)) return DslValue::boolean(false);
                const int c = number_order(left, right, *x, *y);
                switch (op) {
                    case DslOp::Gt: return DslValue::boolean(c > 0);
                    case DslOp::Lt: return DslValue::boolean(c < 0);
                    case DslOp::Ge: return DslValue::boolean(c >= 0);
                    default: return DslValue::boolean(c <= 0);
                }
            }
            // Byte-wise, a proper prefix first: std::string compares as
            // unsigned bytes.
            const int c = left.to_text().compare(right.to_text());
            switch (op) {
                case DslOp::Gt: return DslValue::boolean(c > 0);
                case DslOp::Lt: return DslValue::boolean(c < 0);
                case DslOp::Ge: return DslValue::boolean(c >= 0);
                default: return DslValue::boolean(c <= 0);
            }
        }
        case DslOp::Add:
            if (left.as_str() && right.as_str()) {
                if (auto fits = joined_text_fits(*left.as_str(), *right.as_str()); !fits)
                    return std::unexpected(std::move(fits.error()));
                return DslValue::str(*left.as_str() + *right.as_str());
            }
            [[fallthrough]];
        case DslOp::Sub:
        case DslOp::Mul:
        case DslOp::Div: {
            const auto x = left.to_number();
            const auto y = right.to_number();
            if (!x || !y) return fail("arithmetic on non-number");
            switch (op) {
                case DslOp::Add: return DslValue::num(*x + *y);
                case DslOp::Sub: return DslValue::num(*x - *y);
                case DslOp::Mul: return DslValue::num(*x * *y);
                default:
                    if (*y == 0) return fail("division by zero");  // +0 and -0; a NaN divisor divides
                    return DslValue::num(*x / *y);
            }
        }
    }
    return fail("arithmetic on non-number");
}

}  // namespace kelm::dsl
