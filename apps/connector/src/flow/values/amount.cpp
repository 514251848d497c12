/*
 * Turns JSON numbers and decimal texts into signed 64-bit micro-units and writes such amounts back
 * as text. Integers are scaled directly, while a float is first spelled out as decimal digits and
 * then goes through the same reader as a string, so a figure gives one amount in either form.
 * Reading steps that could leave the 64-bit range are checked and end in an empty optional. The
 * two writers work on an unsigned magnitude and put the sign in front.
 */
#include "flow/values/amount.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace kelm::pipeline::values {
namespace {

constexpr std::int64_t kMicroPerUnit = 1'000'000;
// Floats from this magnitude on are refused (9e12 itself too): their
// micro-units come close to the integer's limit.
constexpr double kMaxFloatAmount = 9e12;

// True for an empty text, which lets "5." and ".5" pass with one side missing; the caller refuses
// a text with both sides empty.
bool all_ascii_digits(std::string_view s) {
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::int64_t> units_to_micro(std::int64_t units) {
    std::int64_t micro = 0;
    if (__builtin_mul_overflow(units, kMicroPerUnit, &micro)) return std::nullopt;
    return micro;
}

// The sign is set aside first and applied last, so the digits are summed as a non-negative number.
// The lowest 64-bit amount, -9223372036854.775808, is therefore refused: its magnitude does not
// fit before the sign returns.
std::optional<std::int64_t> text_to_micro(std::string_view text) {
    text = core::trim_unicode(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::string_view whole = text;
    std::string_view fraction;
    if (const auto point = text.find('.'); point != std::string_view::npos) {
        whole = text.substr(0, point);
        fraction = text.substr(point + 1);
    }
    if (whole.empty() && fraction.empty()) return std::nullopt;
    // Must run before from_chars, which accepts a '-' of its own: "--1" would otherwise read as -1
    // and be negated to 1.
    if (!all_ascii_digits(whole) || !all_ascii_digits(fraction)) return std::nullopt;

    std::int64_t units = 0;
    if (!whole.empty()) {
        const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), units);
        if (ec != std::errc{} || end != whole.data() + whole.size()) return std::nullopt;
    }
    auto micro = units_to_micro(units);
    if (!micro) return std::nullopt;

    std::int64_t fraction_micro = 0;
    // Missing decimals count as zeros, so the result is scaled to six places: "5" gives 500000 and
    // "000001" gives 1.
    for (std::size_t i = 0; i < 6; ++i)
        fraction_micro = fraction_micro * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    if (fraction.size() > 6 && fraction[6] >= '5') ++fraction_micro;  // the sign comes later: halves away from zero

    std::int64_t total = 0;
    if (__builtin_add_overflow(*micro, fraction_micro, &total)) return std::nullopt;
    return negative ? -total : total;
}

}  // namespace

std::optional<std::int64_t> amount_to_micro(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer: return units_to_micro(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            // The cast below would turn a larger value negative.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return units_to_micro(static_cast<std::int64_t>(u));
        }
        case nlohmann::json::value_t::number_float: {
            const double v = value.get<double>();
            if (!(std::fabs(v) < kMaxFloatAmount)) return std::nullopt;  // NaN fails the comparison too
            // Read as the decimal the sender wrote, the shortest that gives
            // this double back: the double's own binary value is another
            // amount (25000000000.10 is 25000000000.0999984...), which the
            // same figure sent as text would not match.
            char digits[400];  // the smallest subnormal has 324 decimals
            // Fixed notation, because text_to_micro refuses an exponent.
            const auto written = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed);
            if (written.ec != std::errc{}) return std::nullopt;
            return text_to_micro(std::string_view(digits, written.ptr));
        }
        case nlohmann::json::value_t::string: return text_to_micro(value.get_ref<const std::string&>());
        default: return std::nullopt;
    }
}

std::string micro_to_text(std::int64_t micro) {
    // The magnitude as unsigned, so that the most negative amount has one.
    const std::uint64_t magnitude =
        micro < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(micro) : static_cast<std::uint64_t>(micro);
    const std::uint64_t whole = magnitude / kMicroPerUnit;
    std::uint64_t rest = magnitude % kMicroPerUnit;
    std::string out = micro < 0 ? "-" : "";
    out += std::to_string(whole);
    if (rest == 0) return out;
    char digits[6];
    // Filled from the right to keep leading zeros: a rest of 1 gives "000001".
    for (int i = 5; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    // The trimming loop has no lower bound of its own; it stops because the early return above
    // leaves a rest with at least one non-zero digit.
    std::size_t used = 6;
    while (digits[used - 1] == '0') --used;
    out += '.';
    out.append(digits, used);
    return out;
}

std::string micro_to_cents_text(std::int64_t micro) {
    const std::uint64_t magnitude =
        micro < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(micro) : static_cast<std::uint64_t>(micro);
    // Adds half a cent (5000 micro-units) before dividing by 10000: 1005000 becomes 1010000 and
    // gives 101 cents.
    const std::uint64_t cents = (magnitude + kMicroPerUnit / 200) / (kMicroPerUnit / 100);
    // The sign follows the rounded cents, so -4999 prints "0.00" and not "-0.00".
    return fmt::format("{}{}.{:02}", micro < 0 && cents > 0 ? "-" : "", cents / 100, cents % 100);
}

std::optional<std::string> normalize_currency_code(std::string_view text) {
    const auto code = core::trim_unicode(text);
    const auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), ascii_letter)) return std::nullopt;
    return core::ascii_upper(code);
}

}  // namespace kelm::pipeline::values
