// The connections of the syslog sink: TCP and TLS streams and a connected
// UDP socket, each operation bounded in time, failures worded for the
// sink's status. TLS trusts only the configured CA file, read anew for each
// connection, or the public roots compiled into the program.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <host_lookup/host_lookup.hpp>

namespace kelm::siem {

class SyslogConnection {
public:
    virtual ~SyslogConnection() = default;
    // Writes every byte within `limit`; an error text otherwise.
    virtual std::optional<std::string> write_all(std::string_view bytes, std::chrono::milliseconds limit) = 0;
    // One datagram (UDP only); an error text otherwise.
    virtual std::optional<std::string> send_datagram(std::string_view bytes) = 0;
    // Whether the kept connection must be made again before the next batch:
    // a stream's collector has closed it, or a datagram socket holds the
    // refusal an earlier datagram met (the collector was down), which would
    // fail the next batch's first datagram and have the rest sent twice.
    virtual bool peer_gone() const { return false; }
};

using SyslogConnect = std::variant<std::unique_ptr<SyslogConnection>, std::string>;

// "host:port", the host a name, IPv4 or bracketed IPv6 address. The name's
// lookup counts against the stream's connect limit.
SyslogConnect connect_syslog_tcp(const std::string& address, std::chrono::milliseconds limit,
                                 const net::HostLookup& lookup = net::system_host_lookup);
SyslogConnect connect_syslog_udp(const std::string& address);
SyslogConnect connect_syslog_tls(const std::string& address, const std::optional<std::string>& ca_cert,
                                 std::chrono::milliseconds limit,
                                 const net::HostLookup& lookup = net::system_host_lookup);

// Whether a connect failure is one that retrying cannot mend: the CA file,
// or a name that cannot be a TLS server name.
bool permanent_syslog_failure(std::string_view text);

// The address up to its last ':', brackets removed.
std::string syslog_server_name(std::string_view address);

}  // namespace kelm::siem
