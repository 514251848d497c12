#include "core/csv_field.hpp"

namespace kelm::core {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// An optional sign, digits with at most one point (at least one digit), and
// an optional exponent with digits: what a spreadsheet reads as a number,
// not as a formula.
bool same_letters(std::string_view t, std::string_view word) {
    if (t.size() != word.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i)
        if ((t[i] | 0x20) != word[i]) return false;
    return true;
}

bool reads_as_number(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // A spreadsheet reads these as numbers too, in any letter case.
    const auto word = t.substr(i);
    if (same_letters(word, "inf") || same_letters(word, "infinity") || same_letters(word, "nan")) return true;
    std::size_t digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == t.size();
}

bool opens_like_formula(std::string_view t) {
    if (t.empty()) return false;
    const char c = t.front();
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

}  // namespace

std::string csv_field(std::string_view text, CsvNumbers numbers) {
    std::string out;
    if (opens_like_formula(text) && !(numbers == CsvNumbers::as_is && reads_as_number(text))) out += '\'';
    out += text;
    if (out.find_first_of(",\"\n\r") == std::string::npos) return out;
    std::string quoted = "\"";
    for (char c : out) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace kelm::core
