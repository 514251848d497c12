// One blocking SMTP delivery over libcurl: a fresh connection in one of the
// three security modes (STARTTLS required, TLS from the first byte, or
// plain), optional login, the message, and the failure classified by kind.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/telemetry_settings.hpp"

namespace kelm::pipeline::nodes::email {

struct SmtpTarget {
    std::string host;
    std::uint16_t port = 0;
    telemetry::SmtpSecurity security = telemetry::SmtpSecurity::starttls;
    std::uint64_t timeout_secs = 20;
    std::optional<std::string> username;  // a login only with both
    std::optional<std::string> password;
};

enum class SmtpFailure : std::uint8_t { transient, permanent, response, client, connection, network, tls, shutdown };

struct SmtpError {
    SmtpFailure kind = SmtpFailure::client;
    int code = 0;        // the reply code of a 4xx or 5xx answer
    std::string detail;  // the server's reply text or the client's reason; may be empty
};

// "transient error (451)", "permanent error (550)", "response error",
// "internal client error", "Connection error", "network error", "tls error",
// "transport has been shut down"; then ": <detail>" when there is one.
std::string describe_smtp_error(const SmtpError& error);

// Whether a later attempt may succeed.
bool smtp_error_retryable(SmtpFailure kind);

#ifdef KELM_TEST_SMTP_TRUST
// Test builds only: the PEM roots trusted in place of the system's (the SMTP
// test peer's own certificate); empty goes back to the system's.
void trust_test_smtp_roots(std::string pem);
#endif

// Sends `message` (CRLF lines) from `sender` to every recipient. Blocks for
// at most about the time-out. Once `abandon` is set (its caller gave the
// send up), the client drops the connection at its next check, within
// about a second, rather than finish the mail.
std::optional<SmtpError> smtp_send(const SmtpTarget& target, const std::string& sender,
                                   const std::vector<std::string>& recipients, const std::string& message,
                                   const std::atomic<bool>* abandon = nullptr);

}  // namespace kelm::pipeline::nodes::email
