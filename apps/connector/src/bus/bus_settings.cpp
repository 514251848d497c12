// The record layer's templates need the complete JSON type before any
// record header.
#include <nlohmann/json.hpp>

#include "bus/bus_settings.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::bus {
namespace {

// UTF-8 continuation bytes have the top bits 10. In the two bytes C3 A9 of one character, A9
// matches and C3 does not.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Byte length of the UTF-8 character starting at s[i] (1 for a stray byte).
std::size_t char_length(std::string_view s, std::size_t i) {
    // Starting at 1 guarantees progress in first_chars, even on a stray byte.
    std::size_t n = 1;
    while (i + n < s.size() && is_continuation(s[i + n])) ++n;
    return n;
}

bool all_digits(std::string_view s) {
    // An empty text does not count as a number, which is how parse_max_age refuses "h" and "+h".
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The first `count` characters (not bytes) of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t count) {
    // Advancing by whole characters means the cut cannot split one. A shorter text comes back
    // whole, as a view into the caller's string.
    std::size_t i = 0;
    for (std::size_t taken = 0; i < s.size() && taken < count; ++taken) i += char_length(s, i);
    return s.substr(0, i);
}

// A port number 0 to 65535, one leading '+' allowed; the error texts are the
// ones users know from integer parsers.
Result<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return fail("invalid digit found in string");
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the value small, so a long run of digits cannot overflow
        // it. It also decides the message: "99999x" is too large before the 'x' is seen.
        if (value > 65535) return fail("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// Reads a number with a one-letter unit and gives seconds, so "7d" becomes 7 * 86400 = 604800, the
// same as the default for a blank text. The unit is required: "90" is read as the number 9 with
// the unsupported unit '0'.
Result<std::uint64_t> parse_max_age(std::string_view raw) {
    const std::string_view text = core::trim_unicode(raw);
    if (text.empty()) return std::uint64_t{604800};

    // The unit is the last character, which may take several bytes; the
    // number before it is judged first. Messages quote the text as given.
    std::size_t unit_start = text.size() - 1;
    while (unit_start > 0 && is_continuation(text[unit_start])) --unit_start;
    std::string_view digits = text.substr(0, unit_start);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const auto bad_number = [&] { return fail(fmt::format("invalid max_age number: '{}'", raw)); };
    if (!all_digits(digits)) return bad_number();
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t number = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // This tests number * 10 + d > max without computing it, since the product itself could
        // wrap around.
        if (number > (max - d) / 10) return bad_number();
        number = number * 10 + d;
    }

    const std::string_view unit = text.substr(unit_start);
    std::uint64_t scale = 0;
    if (unit == "s")
        scale = 1;
    else if (unit == "m")
        scale = 60;
    else if (unit == "h")
        scale = 3600;
    else if (unit == "d")
        scale = 86400;
    else
        return fail(fmt::format("unsupported max_age unit '{}' in '{}' (use h/d/m/s)", unit, raw));
    // Dividing the maximum by the scale finds an overflow before the multiplication; the scale is
    // at least 1 here.
    if (number > max / scale) return fail(fmt::format("max_age overflow: '{}'", raw));
    return number * scale;
}

std::int64_t max_age_nanoseconds(std::uint64_t seconds) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Ages above 9223372036 seconds would not fit as nanoseconds, so they are held at the largest
    // value instead of wrapping.
    if (seconds > kMax / 1'000'000'000) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(seconds * 1'000'000'000);
}

// Splits the URL into scheme, host and port and builds the client id. A URL without either scheme
// is read as host and optional port, with the TLS setting and port that MqttClientOptions starts
// with.
Result<MqttClientOptions> mqtt_client_options(const MqttConfig& config, std::string_view role,
                                              std::string_view suffix) {
    MqttClientOptions out;
    std::string_view rest = config.url;
    if (rest.size() > 7 && rest.starts_with("mqtts://")) {
        rest.remove_prefix(8);
        out.tls = true;
        // This is the default for mqtts; a port in the URL replaces it further down.
        out.port = 8883;
    } else if (rest.starts_with("mqtt://")) {
        rest.remove_prefix(7);
    }
    std::optional<std::string_view> port_text;
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        port_text = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
    }
    if (rest.empty()) return fail(fmt::format("empty broker host in '{}'", config.url));
    if (port_text) {
        auto port = parse_port(*port_text);
        if (!port) return fail(fmt::format("invalid port in '{}': {}", config.url, port.error().message));
        out.port = *port;
    }
    out.host = std::string(rest);

    std::string_view prefix = "kelmdesk";
    // An empty client id counts as unset. Prefix and role are cut to 40 characters apiece, while
    // the suffix is kept whole.
    if (config.client_id && !config.client_id->empty()) prefix = first_chars(*config.client_id, 40);
    out.client_id = fmt::format("{}-{}-{}", prefix, first_chars(role, 40), suffix);
    // Credentials are passed on only as a pair; a username or password alone is left out.
    if (config.username && config.password) {
        out.username = config.username;
        out.password = config.password;
    }
    return out;
}

}  // namespace kelm::bus
