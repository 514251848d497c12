// Outbound HTTP clients on libcurl, shared by every part of the service that
// calls another system: one-time TLS set-up, the fixed time-outs of each kind
// of caller, explicit TLS cipher suites and groups, and an extra trusted root.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelm::net {

// Installs the TLS cryptography for the whole process once; later and
// concurrent calls return when the first has finished. Every code that
// builds an outbound client or TLS connection calls it first.
void ensure_tls_provider();

// The TLS 1.3 and TLS 1.2 suites (AES-128-GCM, AES-256-GCM,
// ChaCha20-Poly1305) and the key-exchange groups every client offers.
inline constexpr std::string_view kTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr std::string_view kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr std::string_view kTlsGroups = "X25519:P-256:P-384";

struct HttpClientOptions {
    // Bounds a whole request, reading the response included; none: no bound.
    std::optional<std::chrono::milliseconds> request_timeout;
    // Bounds the connection set-up alone; none: libcurl's default.
    std::optional<std::chrono::milliseconds> connect_timeout;
    bool follow_redirects = true;
    // The URL schemes a request (and a followed redirect) may use, in
    // libcurl's list form ("http,https"); none: every scheme libcurl has.
    std::optional<std::string> protocols;
    // DER certificates trusted in addition to the system's roots.
    std::vector<std::string> extra_roots_der;
    // Asked for every address a connection is about to be opened to, after
    // the name was resolved for this very request; false refuses it (the
    // request then fails to connect). None: every address.
    std::function<bool(const sockaddr* address, socklen_t length)> accept_peer;
};

// Why a request got no reply.
enum class TransportFailure : std::uint8_t { timed_out, connection_failed, request_failed };
std::string_view transport_failure_text(TransportFailure kind);  // "timed out", ...

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order; a value that is not a valid header value makes the
    // request fail as request_failed without anything being sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // A larger announced or received body ends the request (`body_too_large`).
    std::optional<std::size_t> max_body_bytes;
    // Bounds this request in place of the client's own time-out.
    std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
    int status = 0;
    std::string body;
    // The answer's header fields in the order received, values without the
    // white space around them; those of an earlier answer of a followed
    // redirect are not kept.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpOutcome {
    std::optional<HttpResponse> response;  // none: transport failure
    TransportFailure failure = TransportFailure::request_failed;
    std::string detail;  // libcurl's text for a transport failure
    // The answer was longer than `max_body_bytes`; `send` gives no response
    // for it (`oversized_answer_as_empty` can).
    bool body_too_large = false;
    // Without a response: the status of an answer whose header had arrived
    // before the request ended, 0 when none had.
    int status_before_failure = 0;
    // Without a response: the header fields of that answer, as far as they
    // had arrived.
    std::vector<std::pair<std::string, std::string>> headers_before_failure;
    // Without a response: libcurl's own account of the failure (it names the
    // host and port where it can), empty when it gave none.
    std::string error_text;
};

// A client handle that many threads may use at once: it holds only settings,
// and every request runs on an easy handle of its own, so handles are never
// shared between threads.
class HttpClient {
public:
    // Checks every option against libcurl; an option it refuses is an error,
    // never a client silently without it.
    static Result<std::shared_ptr<const HttpClient>> build(HttpClientOptions options);

    const HttpClientOptions& options() const { return options_; }
    HttpOutcome send(const HttpRequest& request) const;

private:
    explicit HttpClient(HttpClientOptions options, std::string ca_blob)
        : options_(std::move(options)), ca_blob_(std::move(ca_blob)) {}
    HttpClientOptions options_;
    // The system roots plus the extra ones, in PEM; empty without extras.
    std::string ca_blob_;
};

using HttpClientRef = std::shared_ptr<const HttpClient>;

// For callers that treat a body they cannot read as an empty one: an answer
// cut off at `max_body_bytes` after its status arrived becomes that answer
// with an empty body and the header fields that came with it
// (`body_too_large` stays set and `detail` says why). Any other outcome is
// given back as it is.
HttpOutcome oversized_answer_as_empty(HttpOutcome outcome);

// For callers that judge an answer by its status alone and never read its
// body: an answer whose header had arrived, whatever then ended its body (cut
// off, too long, stalled past the time-out), becomes that answer with an
// empty body and the header fields that came. Any other outcome is given back
// as it is.
HttpOutcome answer_header_as_response(HttpOutcome outcome);

// What a request sending `body_bytes` may take: `answer` for the answer plus
// the body's upload at 64 KiB/s. A fixed limit cuts a large body on a slow
// uplink on every attempt, and a sink resending the same rows never gets
// past them.
std::chrono::milliseconds time_with_upload(std::chrono::milliseconds answer, std::size_t body_bytes);

// The callers of these three check the URL they call, so none follows a
// redirect to an address the checks never saw.
// Request 30 s, connect 5 s; a new client on every call.
Result<HttpClientRef> http_client();
// Request 10 s, connect 10 s; a new client on every call.
Result<HttpClientRef> build_http_client();
// Request 10 s; built on first use and shared for the life of the process.
Result<HttpClientRef> alert_http_client();
// Options without time-outs, for callers that set their own.
HttpClientOptions client_builder();

// The PEM text of DER certificates, one block each.
std::string der_to_pem(const std::vector<std::string>& certificates_der);

// The standard reason phrase of a status ("Forbidden"), or
// "<unknown status code>".
std::string_view status_reason(int status);
// "403 Forbidden".
std::string status_text(int status);

}  // namespace kelm::net
