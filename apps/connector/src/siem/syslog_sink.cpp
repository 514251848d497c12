// Rendering, framing and sending of syslog messages.
#include "siem/syslog_sink.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "siem/syslog_transport.hpp"

namespace kelm::siem {
namespace {

// Bounds TCP and TLS connects and the stream write; the UDP calls take no limit.
constexpr auto kIoLimit = std::chrono::seconds(10);

// UTF-8 characters: a lead byte and its continuation bytes.
std::size_t char_end(std::string_view text, std::size_t at) {
    // Steps at least one byte even on a stray continuation byte, so a caller's loop always
    // advances. `at` must be inside the text.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
}

// Keeps at most one connection; a null `connection_` means the next send connects first. There is
// no locking, as the sink is used by a single worker.
class SyslogSinkImpl final : public SiemSink {
public:
    SyslogSinkImpl(SyslogSink settings, std::uint8_t facility, std::string host)
        : settings_(std::move(settings)), facility_(facility), host_(std::move(host)),
          process_id_(std::to_string(::getpid())) {}

    std::optional<SiemSendError> send(std::span<const SiemEventPtr> batch) override {
        // Checked before writing because a write to a connection the peer has closed can still be
        // accepted locally, and the batch would then count as delivered.
        if (connection_ && connection_->peer_gone()) connection_.reset();
        if (!connection_) {
            auto made = connect();
            if (auto* error = std::get_if<std::string>(&made)) {
                // The error text decides whether the worker tries again or drops the batch at
                // once.
                return permanent_syslog_failure(*error) ? SiemSendError::permanent(std::move(*error))
                                                        : SiemSendError::retryable(std::move(*error));
            }
            connection_ = std::move(std::get<std::unique_ptr<SyslogConnection>>(made));
        }
        std::vector<std::string> messages;
        messages.reserve(batch.size());
        for (const auto& e : batch) {
            messages.push_back(render_syslog_message(*e, facility_, host_, settings_.app_name, process_id_));
        }
        if (settings_.protocol == SyslogProtocol::udp) return send_datagrams(messages);
        std::string buffer;
        for (const auto& m : messages) {
            // Octet counting puts the length in bytes first, so "hello" goes out as "5 hello"; the
            // other framing ends it with a newline.
            if (settings_.framing == SyslogFraming::octet_counting) {
                buffer += std::to_string(m.size());
                buffer += ' ';
                buffer += m;
            } else {
                buffer += m;
                buffer += '\n';
            }
        }
        if (auto error = connection_->write_all(buffer, kIoLimit)) {
            // Part of the buffer may already be out, ending in the middle of a frame, so the
            // stream cannot be continued. The retry sends the whole batch on a new connection, and
            // the receiver may see some events twice.
            connection_.reset();
            return SiemSendError::retryable(std::move(*error));
        }
        return std::nullopt;
    }

private:
    SyslogConnect connect() {
        switch (settings_.protocol) {
            case SyslogProtocol::tcp: return connect_syslog_tcp(settings_.address, kIoLimit);
            case SyslogProtocol::udp: return connect_syslog_udp(settings_.address);
            case SyslogProtocol::tls: return connect_syslog_tls(settings_.address, settings_.ca_cert, kIoLimit);
        }
        // Reached only if the setting holds a value outside the enumerators.
        return std::string("unknown protocol");
    }

    // One failed datagram does not stop the rest, and only the last error is kept. Any failure
    // makes the whole batch retryable, so datagrams that did go out are sent again.
    std::optional<SiemSendError> send_datagrams(const std::vector<std::string>& messages) {
        std::optional<std::string> last;
        for (const auto& m : messages) {
            if (auto error = connection_->send_datagram(udp_cut(m))) last = std::move(error);
        }
        if (!last) return std::nullopt;
        connection_.reset();
        return SiemSendError::retryable(std::move(*last));
    }

    SyslogSink settings_;
    std::uint8_t facility_;
    std::string host_;
    std::string process_id_;
    std::unique_ptr<SyslogConnection> connection_;
};

}  // namespace

// `max` counts characters, not bytes: a two-byte "é" becomes a single "-", and "a b" becomes
// "a-b".
std::string syslog_field(std::string_view text, std::size_t max) {
    std::string out;
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size() && count < max; ++count) {
        const std::size_t end = char_end(text, at);
        const auto c = static_cast<unsigned char>(text[at]);
        out += (end == at + 1 && c >= 33 && c <= 126) ? static_cast<char>(c) : '-';
        at = end;
    }
    return out.empty() ? "-" : out;
}

// The leading space separates the parameter from what stands before it, so callers add none. A
// value of a"b] is written as a\"b\].
std::string sd_param(std::string_view name, std::string_view value) {
    std::string out = " " + syslog_field(name, 32) + "=\"";
    for (char c : value) {
        if (c == '"' || c == '\\' || c == ']') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string render_syslog_message(const SiemEvent& event, std::uint8_t facility, const std::string& host,
                                  const std::string& app_name, std::string_view process_id) {
    // Facility 16 with severity 6 gives 8 * 16 + 6 = 134. The clamps keep the result at 191 or
    // less.
    const unsigned pri = 8u * std::min<unsigned>(facility, 23) + std::min<unsigned>(event.severity, 7);
    return fmt::format("<{}>1 {} {} {} {} {} [kelm-loom@32473{}{}] {}", pri, core::format_rfc3339_millis(event.time),
                       syslog_field(host, 255), syslog_field(app_name, 48), syslog_field(process_id, 128),
                       syslog_field(stream_msgid(event.stream), 32), sd_param("id", event.id),
                       sd_param("stream", stream_word(event.stream)), json_text(event.to_json(host)));
}

std::string_view udp_cut(std::string_view message) {
    constexpr std::size_t kMax = 8000;
    if (message.size() <= kMax) return message;
    // `message[cut]` is the first byte left out. If it is a continuation byte, the cut would split
    // a character, so it moves back to the lead byte: a three-byte character starting at 7999
    // leaves 7999 bytes. The result is a view, valid only as long as the message.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    return message.substr(0, cut);
}

// The facility name is resolved here, so a bad one is reported when the sink is built rather than
// at each send. No connection is opened yet.
std::variant<std::unique_ptr<SiemSink>, std::string> build_syslog_sink(const SyslogSink& settings, std::string host) {
    auto facility = parse_syslog_facility(settings.facility);
    if (!facility) return fmt::format("unknown facility '{}'", settings.facility);
    return std::unique_ptr<SiemSink>(std::make_unique<SyslogSinkImpl>(settings, *facility, std::move(host)));
}

}  // namespace kelm::siem
