/*
 * Decides whether a string has the form that a `format` name asks for. The name is first turned
 * into a Format value, and the text is later handed to the checker for that value. The checkers
 * keep no state between calls and must account for the whole text, so leading or trailing blanks
 * fail. Larger forms are built from smaller ones: a date-time is cut into a date and a time, and
 * the domain of an email address may end up in the IP address checks. A name that is not
 * recognised becomes Format::none, which accepts any text.
 */
#include "core/json_schema_formats.hpp"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/json_schema_keywords.hpp"

namespace kelm::core::jsonschema {
namespace {

// Reads exactly count decimal digits, with no sign or blank allowed. The bounds test comes first,
// so a text that is too short gives false. After a failure value may hold part of a number.
bool digits_at(std::string_view s, std::size_t at, std::size_t count, int& value) {
    if (at + count > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// 2000 and 2024 are leap years, 1900 is not.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table and must lie in 1 to 12; full_date tests that before it calls.
int days_in_month(int y, int m) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// full-date of RFC 3339: YYYY-MM-DD.
bool full_date(std::string_view s) {
    int y = 0, m = 0, d = 0;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    if (!digits_at(s, 0, 4, y) || !digits_at(s, 5, 2, m) || !digits_at(s, 8, 2, d)) return false;
    return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

// full-time of RFC 3339: HH:MM:SS[.frac](Z|+HH:MM|-HH:MM); a leap second
// only where it falls on 23:59:60 UTC.
bool full_time(std::string_view s) {
    int h = 0, mi = 0, sec = 0;
    if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
    if (!digits_at(s, 0, 2, h) || !digits_at(s, 3, 2, mi) || !digits_at(s, 6, 2, sec)) return false;
    std::size_t at = 8;
    if (at < s.size() && s[at] == '.') {
        std::size_t start = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        // A decimal point needs at least one digit after it, so 12:00:00.Z fails.
        if (at == start) return false;
    }
    if (at >= s.size()) return false;
    int offset_minutes = 0;
    if (s[at] == 'Z' || s[at] == 'z') {
        if (at + 1 != s.size()) return false;
    } else if (s[at] == '+' || s[at] == '-') {
        int oh = 0, om = 0;
        // The offset must be the last six characters, as in +05:30. The size test also keeps the
        // reads below inside the text.
        if (s.size() != at + 6 || s[at + 3] != ':') return false;
        if (!digits_at(s, at + 1, 2, oh) || !digits_at(s, at + 4, 2, om)) return false;
        if (oh > 23 || om > 59) return false;
        offset_minutes = (oh * 60 + om) * (s[at] == '+' ? 1 : -1);
    } else {
        return false;
    }
    if (h > 23 || mi > 59 || sec > 60) return false;
    if (sec == 60) {
        // Local time minus offset gives UTC, wrapped into one day. 15:59:60-08:00 is 959 + 480 =
        // 1439, which is 23:59 and passes. 00:29:60+00:30 gives -1, and adding 1440 before the
        // second remainder turns it into 1439 as well.
        int utc = ((h * 60 + mi - offset_minutes) % 1440 + 1440) % 1440;
        if (utc != 23 * 60 + 59) return false;
    }
    return true;
}

bool date_time(std::string_view s) {
    if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return false;
    return full_date(s.substr(0, 10)) && full_time(s.substr(11));
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The dashes split the text into groups of 8, 4, 4, 4 and 12 hex digits. Version and
        // variant digits are not looked at.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !hex_digit(s[i])) return false;
    }
    return true;
}

bool ipv4(std::string_view s) {
    int parts = 0;
    while (true) {
        std::size_t n = 0;
        int value = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 4) value = value * 10 + (s[n++] - '0');
        if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return false;
        s.remove_prefix(n);
        if (++parts == 4) return s.empty();
        if (s.empty() || s.front() != '.') return false;
        s.remove_prefix(1);
    }
}

// Consumes the text group by group and counts groups of 16 bits. A leading :: is handled before
// the loop, because there a colon comes without a group in front of it; a single leading colon is
// an error.
bool ipv6(std::string_view s) {
    if (s.empty()) return false;
    int groups = 0;
    bool compressed = false;
    if (s.starts_with("::")) {
        compressed = true;
        s.remove_prefix(2);
        if (s.empty()) return true;
    } else if (s.front() == ':') {
        return false;
    }
    while (!s.empty()) {
        std::size_t n = 0;
        while (n < s.size() && hex_digit(s[n])) ++n;
        if (n < s.size() && s[n] == '.') {
            // An IPv4 tail takes the room of two groups.
            if (!ipv4(s)) return false;
            groups += 2;
            s = {};
            break;
        }
        if (n == 0 || n > 4) return false;
        ++groups;
        s.remove_prefix(n);
        if (s.empty()) break;
        if (s.front() != ':') return false;
        s.remove_prefix(1);
        // A second colon right after the separator is the :: gap, allowed once and also at the
        // end, as in 1::. A single colon at the end fails.
        if (!s.empty() && s.front() == ':') {
            if (compressed) return false;
            compressed = true;
            s.remove_prefix(1);
            if (s.empty()) break;
        } else if (s.empty()) {
            return false;
        }
    }
    return compressed ? groups < 8 : groups == 8;
}

bool hostname_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Labels are 1 to 63 characters long and neither start nor end with a dash. A dot at the end
// leaves an empty label and fails; a single label without dots passes.
bool hostname(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    while (true) {
        auto dot = s.find('.');
        std::string_view label = s.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!hostname_label_char(c)) return false;
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

bool atext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool email(std::string_view s) {
    // The last @ separates the parts, since a quoted local part may contain one itself.
    auto at = s.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
    std::string_view local = s.substr(0, at);
    std::string_view domain = s.substr(at + 1);
    if (local.front() == '"') {
        if (local.size() < 2 || local.back() != '"') return false;
        for (std::size_t i = 1; i + 1 < local.size(); ++i) {
            char c = local[i];
            if (c == '\\') {
                // A backslash takes the next character with it, which must not be the closing
                // quote. In "a\" the final quote is escaped, so nothing closes the string and it
                // fails.
                if (++i + 1 >= local.size()) return false;
            } else if (c == '"' || static_cast<unsigned char>(c) < 32) {
                return false;
            }
        }
    } else {
        if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
        for (char c : local)
            if (!atext(c) && c != '.') return false;
    }
    if (domain.front() == '[') {
        if (domain.back() != ']') return false;
        std::string_view literal = domain.substr(1, domain.size() - 2);
        if (literal.starts_with("IPv6:")) return ipv6(literal.substr(5));
        return ipv4(literal);
    }
    return hostname(domain);
}

bool json_pointer(std::string_view s) {
    if (s.empty()) return true;
    // The empty pointer, which means the whole document, has passed above; any other must begin
    // with a slash. A ~ is valid only as ~0 or ~1, so /a~1b passes and /a~ fails.
    if (s.front() != '/') return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
    return true;
}

// A number without leading zeros, then either # or a JSON pointer, which may be empty: 0, 1/a and
// 2# pass, 01 does not.
bool relative_json_pointer(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || (n > 1 && s[0] == '0')) return false;
    std::string_view rest = s.substr(n);
    return rest == "#" || json_pointer(rest);
}

bool regex(std::string_view s) {
    RE2::Options options;
    // RE2 logs patterns that it cannot compile unless told not to; here a bad pattern is an
    // ordinary answer.
    options.set_log_errors(false);
    RE2 re(re2_pattern(s), options);
    return re.ok();
}

// ISO 8601 durations as RFC 3339's appendix gives them: P[nY][nM][nD][T[nH][nM][nS]] or PnW.
bool duration(std::string_view s) {
    if (s.size() < 2 || s.front() != 'P') return false;
    s.remove_prefix(1);
    // Takes one number and its unit from the front of s. The search starts behind the last unit
    // found, which enforces order and forbids repeats: in P1M1Y the M moves unit_index to 2, and Y
    // is no longer found. The digits are not converted, so their count cannot overflow anything.
    auto number_then = [&](std::string_view units, std::size_t& unit_index) -> bool {
        std::size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
        if (n == 0 || n >= s.size()) return false;
        auto pos = units.find(s[n], unit_index);
        if (pos == std::string_view::npos) return false;
        unit_index = pos + 1;
        s.remove_prefix(n + 1);
        return true;
    };
    // Weeks stand alone: P2W passes, while P1Y2W fails because Y is not in the unit list given
    // here.
    if (s.size() >= 2 && s.back() == 'W') {
        std::size_t unit = 0;
        return number_then("W", unit) && s.empty();
    }
    std::size_t unit = 0;
    bool any = false;
    while (!s.empty() && s.front() != 'T') {
        if (!number_then("YMD", unit)) return false;
        any = true;
    }
    if (!s.empty()) {
        s.remove_prefix(1);
        // A T must be followed by at least one time part, so P1DT fails.
        if (s.empty()) return false;
        std::size_t time_unit = 0;
        while (!s.empty()) {
            if (!number_then("HMS", time_unit)) return false;
        }
        any = true;
    }
    return any;
}

}  // namespace

// Names are compared exactly, with case. A new format needs an entry here and a case in
// format_holds.
Format format_named(std::string_view name) {
    if (name == "date") return Format::date;
    if (name == "date-time") return Format::date_time;
    if (name == "time") return Format::time;
    if (name == "email") return Format::email;
    if (name == "uuid") return Format::uuid;
    if (name == "ipv4") return Format::ipv4;
    if (name == "ipv6") return Format::ipv6;
    if (name == "json-pointer") return Format::json_pointer;
    if (name == "relative-json-pointer") return Format::relative_json_pointer;
    if (name == "regex") return Format::regex;
    if (name == "duration") return Format::duration;
    return Format::none;
}

bool format_holds(Format format, std::string_view text) {
    switch (format) {
        case Format::none: return true;
        case Format::date: return full_date(text);
        case Format::date_time: return date_time(text);
        case Format::time: return full_time(text);
        case Format::email: return email(text);
        case Format::uuid: return uuid(text);
        case Format::ipv4: return ipv4(text);
        case Format::ipv6: return ipv6(text);
        case Format::json_pointer: return json_pointer(text);
        case Format::relative_json_pointer: return relative_json_pointer(text);
        case Format::regex: return regex(text);
        case Format::duration: return duration(text);
    }
    return true;
}

}  // namespace kelm::core::jsonschema
