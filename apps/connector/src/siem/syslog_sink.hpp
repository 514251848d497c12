// The syslog SIEM sink: every event one RFC 5424 message whose free-form
// part is the event's JSON, sent over TCP or TLS (octet-counted or newline
// framed, one write per batch, the connection kept between batches) or as
// UDP datagrams. It connects lazily and again after any transport error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "siem/siem_settings.hpp"
#include "siem/siem_sink.hpp"

namespace kelm::siem {

// Characters 33..126 kept, any other one "-", at most `max` characters;
// "-" when nothing is left.
std::string syslog_field(std::string_view text, std::size_t max);
// ` name="value"` with '"', '\' and ']' escaped in the value.
std::string sd_param(std::string_view name, std::string_view value);
// One whole message, without framing.
std::string render_syslog_message(const SiemEvent& event, std::uint8_t facility, const std::string& host,
                                  const std::string& app_name, std::string_view process_id);
// At most 8000 bytes, cut at a character boundary.
std::string_view udp_cut(std::string_view message);

// Fails only for an unknown facility ("unknown facility '<text>'").
std::variant<std::unique_ptr<SiemSink>, std::string> build_syslog_sink(const SyslogSink& settings, std::string host);

}  // namespace kelm::siem
