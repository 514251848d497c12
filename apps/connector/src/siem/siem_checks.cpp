// Checks of the `insight.siem` section after reading: the shared limits,
// then every sink by its kind. The exporter builds sinks only from a section
// that passed, so each message names the sink by its label.
#include <nlohmann/json.hpp>

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "core/http_syntax.hpp"
#include "core/text.hpp"
#include "net/url_check.hpp"
#include "siem/siem_settings.hpp"

namespace kelm::siem {
namespace {

// Digits only, no sign, value within `max`.
std::optional<std::uint32_t> parse_small_number(std::string_view text, std::uint32_t max) {
    // The cap of nine digits keeps the largest input at 999999999, which fits in 32 bits, so the
    // conversion below cannot overflow. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // The loop has let only digits through, so the conversion takes the whole text and its result
    // needs no check.
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > max) return std::nullopt;
    return value;
}

bool is_host_port(std::string_view address) {
    // The last colon splits host from port, which leaves the colons of a bracketed IPv6 address on
    // the host side: '[fd00::1]:6514' gives port 6514. The host only has to be non-empty.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    return parse_small_number(address.substr(colon + 1), 65535).has_value();
}

bool is_valid_app_name(std::string_view name) {
    if (name.empty() || name.size() > 48) return false;
    // Codes 33 to 126 are the visible ASCII characters. Read as unsigned, a UTF-8 byte such as
    // 0xC3 counts as 195 and is refused.
    for (unsigned char c : name) {
        if (c < 33 || c > 126) return false;
    }
    return true;
}

// Elasticsearch reads a comma as a list of indices and a star as a pattern, so neither may stand
// in the name of a single index.
bool is_valid_index_name(std::string_view index) {
    return !index.empty() && index.find_first_of("/ ,\"*") == std::string_view::npos;
}

std::optional<std::string> check_syslog(const SyslogSink& s) {
    if (!is_host_port(s.address)) return fmt::format("address '{}' must be host:port", s.address);
    if (!parse_syslog_facility(s.facility)) return fmt::format("unknown facility '{}'", s.facility);
    if (!is_valid_app_name(s.app_name)) return "app_name must be 1-48 printable ASCII characters without spaces";
    // Newline framing marks where a message ends in a byte stream; a UDP datagram already has its
    // own bounds.
    if (s.protocol == SyslogProtocol::udp && s.framing == SyslogFraming::newline) {
        return "framing applies to tcp/tls only";
    }
    // Presence alone counts: a ca_cert given as an empty text is refused for tcp too.
    if (s.protocol != SyslogProtocol::tls && s.ca_cert) return "ca_cert is only used with protocol tls";
    return std::nullopt;
}

std::optional<std::string> check_splunk(const SplunkHecSink& s) {
    if (auto e = check_sink_url(s.url)) return e;
    // Tested before the header check, so a token of nothing but whitespace is reported as empty.
    if (core::is_blank(s.token)) return "token is empty";
    // It goes into the Authorization header as written; a line break (from a
    // secret file read whole) would fail every batch, each retried.
    if (!core::is_valid_header_value(s.token)) return "token holds a control character";
    return std::nullopt;
}

std::optional<std::string> check_elastic(const ElasticSink& s) {
    if (auto e = check_sink_url(s.url)) return e;
    if (!is_valid_index_name(s.index)) return fmt::format("index '{}' is not a valid index name", s.index);
    // Without an API key, username and password come as a pair or not at all; a sink with no
    // credentials passes.
    if (!s.api_key) {
        if (s.username.has_value() != s.password.has_value()) return "username and password go together";
        return std::nullopt;
    }
    // The order decides the message. A key with a username, paired or not, is reported as a clash;
    // a key with only a password gets past this line and is reported below as an incomplete pair.
    if (s.username) return "use api_key or username/password, not both";
    if (!core::is_valid_header_value(*s.api_key)) return "api_key holds a control character";
    if (s.password) return "username and password go together";
    return std::nullopt;
}

std::optional<std::string> check_kind(const SiemSinkConfig& settings) {
    // There is one overload for each sink kind and no catch-all, so a kind added to the variant
    // does not compile until it gets a check here.
    struct Visitor {
        std::optional<std::string> operator()(const SyslogSink& s) const { return check_syslog(s); }
        std::optional<std::string> operator()(const SplunkHecSink& s) const { return check_splunk(s); }
        std::optional<std::string> operator()(const ElasticSink& s) const { return check_elastic(s); }
        std::optional<std::string> operator()(const WebhookSink& s) const { return check_sink_url(s.url); }
    };
    return std::visit(Visitor{}, settings);
}

std::optional<std::string> check_sink(const SinkConfig& sink, const std::string& label,
                                      const std::set<std::string>& earlier_labels) {
    // A given name can clash with a generated one: a first sink named syslog-2 collides with an
    // unnamed syslog sink in second place.
    if (earlier_labels.contains(label)) return "duplicate sink name";
    if (sink.sources) {
        // The words are matched exactly, so 'Audit' fails. A sink without a `sources` list skips
        // this.
        for (const auto& source : *sink.sources) {
            if (source != "audit" && source != "alerts" && source != "logs") {
                return fmt::format("source '{}' must be audit, alerts or logs", source);
            }
        }
    }
    return check_kind(sink.settings);
}

}  // namespace

// A blank name counts as none, and the label is then the kind and the one-based position: a
// webhook at index 0 becomes webhook-1. A given name comes back unchanged, with any spaces around
// it.
std::string SinkConfig::label(std::size_t position) const {
    if (name && !core::is_blank(*name)) return *name;
    return fmt::format("{}-{}", siem_sink_kind(settings), position + 1);
}

std::optional<std::uint8_t> parse_syslog_facility(std::string_view text) {
    // The index is the facility code, so the order must stay as it is: cron at index 9 gives 9.
    // Codes 12 to 15 have no word here and can only be written as numbers.
    static constexpr std::array<std::string_view, 12> names = {"kern", "user", "mail", "daemon", "auth",     "syslog",
                                                               "lpr",  "news", "uucp", "cron",   "authpriv", "ftp"};
    const std::string word = core::ascii_lower(core::trim_unicode(text));
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (word == names[i]) return static_cast<std::uint8_t>(i);
    }
    if (word.size() == 6 && word.starts_with("local") && word[5] >= '0' && word[5] <= '7') {
        // local0 to local7 take the codes 16 to 23, so local3 gives 16 + 3 = 19.
        return static_cast<std::uint8_t>(16 + (word[5] - '0'));
    }
    // A number may carry one leading plus sign.
    std::string_view digits = word;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // A second plus sign is still in the text here and is refused as a non-digit. The limit of 23
    // is the code of local7.
    if (auto code = parse_small_number(digits, 23)) return static_cast<std::uint8_t>(*code);
    return std::nullopt;
}

std::optional<std::string> check_sink_url(std::string_view url) {
    auto parsed = net::parse_absolute_url(url);
    if (!parsed) return "invalid URL: " + parsed.error().message;
    if (parsed->scheme != "http" && parsed->scheme != "https") return "URL must be http(s)";
    return std::nullopt;
}

std::optional<std::string> SiemConfig::validate() const {
    // A section that is switched off passes whatever else it holds.
    if (!enabled) return std::nullopt;
    if (sinks.empty()) return "enabled but no `sinks` are configured";
    if (log_level != "error" && log_level != "warn" && log_level != "info" && log_level != "debug") {
        return fmt::format("log_level '{}' must be error, warn, info or debug", log_level);
    }
    if (queue_capacity < 10) return "queue_capacity must be at least 10";
    if (batch.max_events == 0 || batch.max_bytes < 1024 || batch.flush_secs == 0) {
        return "batch needs max_events >= 1, max_bytes >= 1024 and flush_secs >= 1";
    }
    // With initial_ms above zero, the last test also keeps max_ms above zero. The two may be
    // equal.
    if (retry.max_attempts == 0 || retry.initial_ms == 0 || retry.max_ms < retry.initial_ms) {
        return "retry needs max_attempts >= 1 and 0 < initial_ms <= max_ms";
    }
    std::set<std::string> labels;
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        std::string label = sinks[i].label(i);
        // The label is looked up before it is inserted, or each sink would be its own duplicate.
        // The first problem ends the run. The bracketed index counts from zero and a generated
        // label from one, so the second sink reads `sinks[1] (syslog-2)`.
        if (auto problem = check_sink(sinks[i], label, labels)) {
            return fmt::format("sinks[{}] ({}): {}", i, label, *problem);
        }
        labels.insert(std::move(label));
    }
    return std::nullopt;
}

}  // namespace kelm::siem
