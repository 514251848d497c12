// The record layer's templates need the complete JSON type before any
// record header.
#include <nlohmann/json.hpp>

#include "bus/bus_settings.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::bus {
namespace {

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Byte length of the UTF-8 character starting at s[i] (1 for a stray byte).
std::size_t char_length(std::string_view s, std::size_t i) {
    std::size_t n = 1;
    while (i + n < s.size() && is_continuation(s[i + n])) ++n;
    return n;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_client_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

Result<std::uint64_t> parse_max_age(std::string_view raw) {
    const std::string_view text = core::trim_unicode(raw);
    if (text.empty()) return std::uint64_t{604800};

    // The unit is the last character, which may take several bytes.
    std::size_t unit_start = text.size() - 1;
    while (unit_start > 0 && is_continuation(text[unit_start])) --unit_start;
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
        return fail(fmt::format("unsupported max_age unit '{}' in '{}' (use h/d/m/s)", unit, text));

    std::string_view digits = text.substr(0, unit_start);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!all_digits(digits)) return fail(fmt::format("invalid max_age number: '{}'", text));

    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t number = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (number > (max - d) / 10) return fail(fmt::format("max_age overflow: '{}'", text));
        number = number * 10 + d;
    }
    if (number > max / scale) return fail(fmt::format("max_age overflow: '{}'", text));
    return number * scale;
}

Result<MqttClientOptions> mqtt_client_options(const MqttConfig& config) {
    MqttClientOptions out;
    std::string_view rest = config.url;
    if (rest.starts_with("mqtts://")) {
        rest.remove_prefix(8);
        out.tls = true;
        out.port = 8883;
    } else if (rest.starts_with("mqtt://")) {
        rest.remove_prefix(7);
    }
    // A trailing ":digits" of at most five digits that fits a port is the
    // port; anything else belongs to the host.
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = rest.substr(colon + 1);
        if (all_digits(port) && port.size() <= 5) {
            unsigned value = 0;
            for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
            if (value <= 65535) {
                out.port = static_cast<std::uint16_t>(value);
                rest = rest.substr(0, colon);
            }
        }
    }
    if (rest.empty()) return fail(fmt::format("empty broker host in '{}'", config.url));
    out.host = std::string(rest);

    if (config.client_id) {
        const std::string_view id = *config.client_id;
        std::size_t taken = 0;
        for (std::size_t i = 0; i < id.size() && taken < 40; ++taken) {
            const std::size_t n = char_length(id, i);
            out.client_id_prefix.push_back(n == 1 && is_client_id_char(id[i]) ? id[i] : '-');
            i += n;
        }
    }
    if (out.client_id_prefix.empty()) out.client_id_prefix = "kelmdesk";
    return out;
}

}  // namespace kelm::bus
