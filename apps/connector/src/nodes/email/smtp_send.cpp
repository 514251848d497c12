/*
 * Hands one mail to libcurl and turns what comes back into an SmtpError, or nullopt on success.
 * smtp_send sets up a handle of its own for each call and blocks in curl_easy_perform, during
 * which libcurl calls back for the message bytes, the server's reply lines and the caller's
 * abandon flag. The reading and reply callbacks share one Upload. Afterwards a refusal by the
 * server, when the kept line fits the reply code, decides the failure; otherwise kind_of sorts
 * libcurl's own code. That kind then settles the wording and whether a retry makes sense.
 */
#include "nodes/email/smtp_send.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace kelm::pipeline::nodes::email {
namespace {

// State of one transfer, which the callbacks get back as a raw pointer. The message is borrowed,
// so the caller's string must stay unchanged until the transfer ends.
struct Upload {
    const std::string* message = nullptr;
    std::size_t at = 0;
    std::string last_refusal;  // the server's last 4xx or 5xx reply line
};

// Copies the next piece and returns its length; 0 tells libcurl that the message is complete. With
// 40000 bytes and a 16384-byte buffer the calls return 16384, 16384, 7232 and then 0. Since at
// never passes the message size, the subtraction cannot wrap.
std::size_t read_message(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload->message->size() - upload->at);
    std::memcpy(buffer, upload->message->data() + upload->at, n);
    upload->at += n;
    return n;
}

// libcurl hands the server's replies over as incoming header data.
int keep_reply(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    // The same hook also gets libcurl's own notes and the data it sends, which must not be
    // mistaken for replies.
    if (type != CURLINFO_HEADER_IN) return 0;
    // The data is not null-terminated, so the length has to be given.
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The QUIT that follows a refusal is answered too: keep the refusal.
    if (!line.empty() && (line[0] == '4' || line[0] == '5')) static_cast<Upload*>(user)->last_refusal = std::move(line);
    return 0;
}

// Codes not listed fall to client, which smtp_error_retryable treats as final. A code that
// deserves another attempt must therefore be named here. CURLE_LOGIN_DENIED, for one, gives client
// unless smtp_send has already found a matching reply line.
SmtpFailure kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST: return SmtpFailure::connection;
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return SmtpFailure::network;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED: return SmtpFailure::tls;
        case CURLE_WEIRD_SERVER_REPLY: return SmtpFailure::response;
        default: return SmtpFailure::client;
    }
}

#ifdef KELM_TEST_SMTP_TRUST
// Guards test_roots(), which is written by trust_test_smtp_roots and copied by smtp_send. As a
// function-local static it is built on first use, whatever the order of initialisation elsewhere.
std::mutex& test_roots_mutex() {
    static std::mutex m;
    return m;
}
std::string& test_roots() {
    static std::string pem;
    return pem;
}
#endif

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

#ifdef KELM_TEST_SMTP_TRUST
// A send that has already taken its copy of the roots keeps it; the new ones count for later
// sends.
void trust_test_smtp_roots(std::string pem) {
    std::lock_guard lock(test_roots_mutex());
    test_roots() = std::move(pem);
}
#endif

// The code is shown only for the two kinds that smtp_send fills it in for. The detail of those is
// the whole reply line, so the number appears twice: "transient error (451): 451 try later".
std::string describe_smtp_error(const SmtpError& error) {
    std::string kind;
    switch (error.kind) {
        case SmtpFailure::transient: kind = fmt::format("transient error ({})", error.code); break;
        case SmtpFailure::permanent: kind = fmt::format("permanent error ({})", error.code); break;
        case SmtpFailure::response: kind = "response error"; break;
        case SmtpFailure::client: kind = "internal client error"; break;
        case SmtpFailure::connection: kind = "Connection error"; break;
        case SmtpFailure::network: kind = "network error"; break;
        case SmtpFailure::tls: kind = "tls error"; break;
        case SmtpFailure::shutdown: kind = "transport has been shut down"; break;
    }
    if (error.detail.empty()) return kind;
    return fmt::format("{}: {}", kind, error.detail);
}

// Only the listed kinds are final. An enumerator added to SmtpFailure counts as retryable until it
// is named here.
bool smtp_error_retryable(SmtpFailure kind) {
    switch (kind) {
        case SmtpFailure::permanent:
        case SmtpFailure::client:
        case SmtpFailure::tls: return false;
        default: return true;
    }
}

namespace {

// libcurl's progress check, at least once a second: non-zero ends the
// transfer and closes the connection.
int stop_when_abandoned(void* abandon, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK. The pointer
    // must be the atomic given as CURLOPT_XFERINFODATA.
    return static_cast<const std::atomic<bool>*>(abandon)->load() ? 1 : 0;
}

}  // namespace

std::optional<SmtpError> smtp_send(const SmtpTarget& target, const std::string& sender,
                                   const std::vector<std::string>& recipients, const std::string& message,
                                   const std::atomic<bool>* abandon) {
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return SmtpError{SmtpFailure::client, 0, "cannot start the SMTP client"};
    CURL* h = easy.get();
    const bool v6 = target.host.find(':') != std::string::npos;
    const std::string url =
        fmt::format("{}://{}{}{}:{}/localhost", target.security == telemetry::SmtpSecurity::tls ? "smtps" : "smtp",
                    v6 ? "[" : "", target.host, v6 ? "]" : "", target.port);
    Upload upload{&message, 0, {}};
    // Zeroed so that an empty buffer after a failure means libcurl wrote no text of its own.
    char error_text[CURL_ERROR_SIZE] = {};
    // libcurl keeps its time-outs in milliseconds in an int and refuses a
    // longer one, leaving no limit at all: a longer setting waits this long.
    constexpr std::uint64_t kLongestSeconds = std::numeric_limits<int>::max() / 1000;
    // With a 32-bit int the cap is 2147483 seconds, which fits even a 32-bit long, so the cast
    // loses nothing.
    const auto secs = static_cast<long>(std::min(target.timeout_secs, kLongestSeconds));
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals for its time-outs; they belong to the whole process and
    // would disturb other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, secs);
    // Covers the whole transfer, connecting included, so the two limits do not add up.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, secs);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    // STARTTLS is required under starttls: a server that does not offer it gets no mail.
    curl_easy_setopt(h, CURLOPT_USE_SSL,
                     target.security == telemetry::SmtpSecurity::starttls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef KELM_TEST_SMTP_TRUST
    std::string roots;
    {
        // Held only for the copy, so that a slow send does not block trust_test_smtp_roots.
        std::lock_guard lock(test_roots_mutex());
        roots = test_roots();
    }
    // NOCOPY leaves the bytes in roots, which is why roots lives in the function's scope and not
    // in the locked block.
    curl_blob roots_blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
    if (!roots.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots_blob);
#endif
    if (target.username && target.password) {
        curl_easy_setopt(h, CURLOPT_USERNAME, target.username->c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, target.password->c_str());
    }
    // The angle brackets are added here and for each recipient below, so addresses must be passed
    // bare.
    const std::string from = fmt::format("<{}>", sender);
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    List rcpt(nullptr, &curl_slist_free_all);
    for (const auto& r : recipients) {
        // Copies the text, so the temporary may go. On failure it returns null and leaves the old
        // list alone, which rcpt still owns and frees.
        curl_slist* next = curl_slist_append(rcpt.get(), fmt::format("<{}>", r).c_str());
        if (next == nullptr) return SmtpError{SmtpFailure::client, 0, "out of memory"};
        // After the first append next is the same head that rcpt already holds; without the
        // release, reset would free the list it is about to keep.
        rcpt.release();
        rcpt.reset(next);
    }
    // libcurl keeps the pointer and does not copy the list, so rcpt must last through the
    // transfer. With the default options one refused recipient fails the whole mail.
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_message);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &keep_reply);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &upload);
    // Without this libcurl never calls keep_reply, and no refusal text would be kept.
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);

    if (abandon != nullptr) {
        // Progress calls are off by default, and stop_when_abandoned would not run.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &stop_when_abandoned);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, abandon);
    }

    const CURLcode result = curl_easy_perform(h);
    // Looked at before the result, because an abort comes back as a code that kind_of sorts under
    // client, which is final. With the flag set even CURLE_OK is reported as this network error.
    if (abandon != nullptr && abandon->load()) return SmtpError{SmtpFailure::network, 0, "given up by its caller"};
    if (result == CURLE_OK) return std::nullopt;
    long reply = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply);
    // The kept line must begin with the final reply code: 550 with "550 No such user" gives
    // permanent. A tls failure stays tls even when the server did reply, so a STARTTLS command
    // answered with 454 is not taken for a transient refusal.
    if (reply >= 400 && reply <= 599 && kind_of(result) != SmtpFailure::tls &&
        upload.last_refusal.starts_with(std::to_string(reply)))
        return SmtpError{reply < 500 ? SmtpFailure::transient : SmtpFailure::permanent, static_cast<int>(reply),
                         upload.last_refusal};
    std::string detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(result));
    return SmtpError{kind_of(result), 0, std::move(detail)};
}

}  // namespace kelm::pipeline::nodes::email
