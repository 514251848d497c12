#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "core/base64.hpp"
#include "core/http_syntax.hpp"
#include "core/text.hpp"
#include "core/text_file.hpp"

namespace kelm::net {
namespace {

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

EasyHandle new_easy() {
    return EasyHandle(curl_easy_init(), &curl_easy_cleanup);
}

// The CA bundle libcurl uses when nothing else is set. CURLOPT_CAINFO_BLOB
// replaces that bundle, so extra roots are added to a copy of it.
std::string default_ca_bundle(CURL* easy) {
    char* path = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) != CURLE_OK || path == nullptr) return {};
    auto bundle = core::read_file_bytes(path);
    return bundle ? std::move(*bundle) : std::string();
}

Result<void> check(CURLcode code, std::string_view what) {
    if (code == CURLE_OK) return {};
    return fail(Error(std::string(what)).caused_by(curl_easy_strerror(code)));
}

// Applies every setting of a client to one easy handle; an option libcurl
// refuses fails the whole set-up.
// Opens a connection's socket only to an address the client's options
// accept: the name is resolved again for every request, so a check of it
// made earlier does not hold for the address connected to.
curl_socket_t open_accepted_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
    const auto& accept = *static_cast<const std::function<bool(const sockaddr*, socklen_t)>*>(data);
    if (purpose == CURLSOCKTYPE_IPCXN && !accept(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
    return socket(address->family, address->socktype, address->protocol);
}

Result<void> apply_options(CURL* easy, const HttpClientOptions& options, const std::string& ca_blob) {
    if (auto r = check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), "no-signal option"); !r) return r;
    if (options.accept_peer) {
        if (auto r = check(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_accepted_socket), "socket check");
            !r)
            return r;
        if (auto r = check(curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &options.accept_peer), "socket check data");
            !r)
            return r;
    }
    if (auto r = check(curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, std::string(kTls12Ciphers).c_str()),
                       "TLS 1.2 cipher suites");
        !r)
        return r;
    if (auto r = check(curl_easy_setopt(easy, CURLOPT_TLS13_CIPHERS, std::string(kTls13Ciphers).c_str()),
                       "TLS 1.3 cipher suites");
        !r)
        return r;
    if (auto r = check(curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, std::string(kTlsGroups).c_str()), "TLS groups");
        !r)
        return r;
    if (auto r = check(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L),
                       "redirect option");
        !r)
        return r;
    if (options.protocols) {
        if (auto r = check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options.protocols->c_str()), "protocols");
            !r)
            return r;
        if (auto r = check(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols->c_str()),
                           "redirect protocols");
            !r)
            return r;
    }
    if (options.request_timeout) {
        const long ms = static_cast<long>(options.request_timeout->count());
        if (ms <= 0) return fail("request time-out must be positive");
        if (auto r = check(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms), "request time-out"); !r) return r;
    }
    if (options.connect_timeout) {
        const long ms = static_cast<long>(options.connect_timeout->count());
        if (ms <= 0) return fail("connect time-out must be positive");
        if (auto r = check(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms), "connect time-out"); !r) return r;
    }
    if (!ca_blob.empty()) {
        curl_blob blob{const_cast<char*>(ca_blob.data()), ca_blob.size(), CURL_BLOB_NOCOPY};
        if (auto r = check(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob), "extra trusted roots"); !r) return r;
    }
    return {};
}

// What one request collects, with the body limit it enforces.
struct Collected {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::size_t> max_body;
    bool too_large = false;
    // The status of the answer whose header is being read.
    int status = 0;
    // Header lines after the body has begun are a chunked answer's trailer.
    bool body_started = false;
    // An answer to HEAD announces a length but carries no body.
    bool head = false;
    // The blank line after the fields of the latest answer has arrived.
    bool header_ended = false;
};

// The status code of a status line ("HTTP/1.1 304 Not Modified"); 0 when
// it has none.
int status_of_line(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    int code = 0;
    for (const char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    return code;
}

// Whether an answer with this status carries a body whose announced length
// means anything: 1xx, 204 and 304 answers never do.
bool carries_body(int status) {
    return status >= 200 && status != 204 && status != 304;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& c = *static_cast<Collected*>(user);
    if (c.too_large || (c.max_body && c.body.size() + size * count > *c.max_body)) {
        c.too_large = true;
        return 0;  // ends the transfer
    }
    c.body_started = true;
    c.body.append(data, size * count);
    return size * count;
}

// One header line of the answer; a status line starts the list afresh, so
// only the final answer's fields remain after redirects and 1xx answers.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& collected = *static_cast<Collected*>(user);
    auto& headers = collected.headers;
    const std::string_view line(data, size * count);
    // A trailer is neither a field of the answer nor judged for its length.
    if (collected.body_started) return size * count;
    if (line.starts_with("HTTP/")) {
        headers.clear();
        collected.status = status_of_line(line);
        collected.header_ended = false;
        return size * count;
    }
    if (line.find_first_not_of("\r\n") == std::string_view::npos) {
        collected.header_ended = true;
        // An answer refused for its announced length ends with its header, so
        // that the fields after the length are kept too.
        return collected.too_large ? 0 : size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    const std::string name(line.substr(0, colon));
    // An announced body above the limit is refused before it is read.
    if (collected.max_body && !collected.head && carries_body(collected.status) &&
        core::eq_ignore_ascii_case(name, "content-length")) {
        const std::string digits(value);
        char* end = nullptr;
        const unsigned long long announced = std::strtoull(digits.c_str(), &end, 10);
        if (!digits.empty() && end != nullptr && *end == '\0' && announced > *collected.max_body)
            collected.too_large = true;
    }
    headers.emplace_back(name, std::string(value));
    return size * count;
}

TransportFailure classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return TransportFailure::timed_out;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return TransportFailure::connection_failed;
        default: return TransportFailure::request_failed;
    }
}

}  // namespace

void ensure_tls_provider() {
    static std::once_flag once;
    // curl_global_init sets up OpenSSL's default provider for the process;
    // when something else did so first, its outcome does not matter.
    std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view transport_failure_text(TransportFailure kind) {
    switch (kind) {
        case TransportFailure::timed_out: return "timed out";
        case TransportFailure::connection_failed: return "connection failed";
        case TransportFailure::request_failed: break;
    }
    return "request failed";
}

std::string der_to_pem(const std::vector<std::string>& certificates_der) {
    std::string out;
    for (const auto& der : certificates_der) {
        const std::string b64 = core::base64_encode(der);
        out += "-----BEGIN CERTIFICATE-----\n";
        for (std::size_t i = 0; i < b64.size(); i += 64) {
            out.append(b64, i, 64);
            out += '\n';
        }
        out += "-----END CERTIFICATE-----\n";
    }
    return out;
}

Result<HttpClientRef> HttpClient::build(HttpClientOptions options) {
    ensure_tls_provider();
    EasyHandle probe = new_easy();
    if (!probe) return fail("cannot create an HTTP handle");
    std::string ca_blob;
    if (!options.extra_roots_der.empty()) {
        ca_blob = default_ca_bundle(probe.get());
        if (!ca_blob.empty() && ca_blob.back() != '\n') ca_blob += '\n';
        ca_blob += der_to_pem(options.extra_roots_der);
    }
    if (auto applied = apply_options(probe.get(), options, ca_blob); !applied) return fail(std::move(applied.error()));
    return HttpClientRef(new HttpClient(std::move(options), std::move(ca_blob)));
}

HttpOutcome HttpClient::send(const HttpRequest& request) const {
    HttpOutcome out;
    EasyHandle easy = new_easy();
    if (!easy) {
        out.detail = "cannot create an HTTP handle";
        return out;
    }
    if (auto applied = apply_options(easy.get(), options_, ca_blob_); !applied) {
        out.detail = applied.error().chain();
        return out;
    }
    HeaderList headers(nullptr, &curl_slist_free_all);
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) return false;
        (void)headers.release();
        headers.reset(next);
        return true;
    };
    for (const auto& [name, value] : request.headers) {
        if (!core::is_valid_header_name(name) || !core::is_valid_header_value(value)) {
            out.detail = "invalid header " + name;
            return out;
        }
        // "Name;" sends a header with an empty value; "Name:" would drop it.
        if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
            out.detail = "out of memory";
            return out;
        }
    }
    // No "Expect: 100-continue" round trip before small bodies.
    if (!add_header("Expect:")) {
        out.detail = "out of memory";
        return out;
    }
    // libcurl labels fields it posts as a form unless told a type; a request
    // that names none is sent without one, as its caller wrote it. Methods
    // that carry content go with a length even when empty: servers may refuse
    // them as "length required" otherwise.
    const bool carries_content = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    const bool posts_fields = request.body || carries_content;
    const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                   [](const auto& h) { return core::eq_ignore_ascii_case(h.first, "content-type"); });
    if (posts_fields && !typed && !add_header("Content-Type:")) {
        out.detail = "out of memory";
        return out;
    }
    Collected collected;
    collected.max_body = request.max_body_bytes;
    collected.head = request.method == "HEAD";
    CURL* h = easy.get();
    if (request.timeout)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout->count())));
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
    // libcurl sends a POST only with fields to post (an empty set for a POST
    // without a body), and a request with fields as a POST unless told the
    // method; GET on its own would drop the fields.
    if (posts_fields) {
        const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
    if (request.method == "HEAD") {
        // An answer to HEAD announces a length but carries no body.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && !request.body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (collected.too_large || code != CURLE_OK) {
        // An interim answer (100 Continue, 102 Processing) is not the answer,
        // nor is one whose header never ended: its status line alone says
        // nothing of what the peer did with the request.
        const bool answered = status >= 200 && collected.header_ended;
        out.status_before_failure = answered ? static_cast<int>(status) : 0;
        if (answered) out.headers_before_failure = std::move(collected.headers);
        out.error_text = error_text;
    }
    if (collected.too_large) {
        out.body_too_large = true;
        out.detail = fmt::format("response larger than the {}-byte limit", *collected.max_body);
        return out;
    }
    if (code != CURLE_OK) {
        out.failure = classify(code);
        out.detail = curl_easy_strerror(code);
        return out;
    }
    // libcurl ends a transfer well when the peer closes after a status line.
    if (!collected.header_ended) {
        out.failure = TransportFailure::request_failed;
        out.detail = "the connection closed inside the answer's header";
        return out;
    }
    out.response = HttpResponse{static_cast<int>(status), std::move(collected.body), std::move(collected.headers)};
    return out;
}

HttpOutcome answer_header_as_response(HttpOutcome outcome) {
    if (outcome.response || outcome.status_before_failure == 0) return outcome;
    outcome.response = HttpResponse{outcome.status_before_failure, {}, std::move(outcome.headers_before_failure)};
    outcome.headers_before_failure.clear();
    return outcome;
}

HttpOutcome oversized_answer_as_empty(HttpOutcome outcome) {
    if (!outcome.body_too_large) return outcome;
    return answer_header_as_response(std::move(outcome));
}

std::chrono::milliseconds time_with_upload(std::chrono::milliseconds answer, std::size_t body_bytes) {
    constexpr std::size_t kUploadFloorBytesPerSecond = 64 * 1024;
    return answer + std::chrono::milliseconds(body_bytes * 1000 / kUploadFloorBytesPerSecond);
}

Result<HttpClientRef> http_client() {
    HttpClientOptions options;
    options.request_timeout = std::chrono::seconds(30);
    options.connect_timeout = std::chrono::seconds(5);
    options.follow_redirects = false;
    return HttpClient::build(std::move(options));
}

Result<HttpClientRef> build_http_client() {
    HttpClientOptions options;
    options.request_timeout = std::chrono::seconds(10);
    options.connect_timeout = std::chrono::seconds(10);
    options.follow_redirects = false;
    return HttpClient::build(std::move(options));
}

Result<HttpClientRef> alert_http_client() {
    // A failed first build is not kept, so a later call may still succeed.
    static std::mutex mutex;
    static HttpClientRef shared;
    std::lock_guard lock(mutex);
    if (shared) return shared;
    HttpClientOptions options;
    options.request_timeout = std::chrono::seconds(10);
    options.follow_redirects = false;
    auto built = HttpClient::build(std::move(options));
    if (built) shared = *built;
    return built;
}

HttpClientOptions client_builder() {
    ensure_tls_provider();
    return HttpClientOptions{};
}

std::string_view status_reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

std::string status_text(int status) {
    return std::to_string(status) + " " + std::string(status_reason(status));
}

}  // namespace kelm::net
