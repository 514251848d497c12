// Merging the TLS settings of the `postgres` section with those of its URL.
#include "sql/postgres/pg_url_params.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "sql/postgres/pg_text.hpp"

namespace kelm::postgres {

namespace {

// Letter case is exact and only the verify modes have two spellings, so "Require" and an empty
// word both give nothing, which the caller turns into an error.
std::optional<postgres::PostgresSslMode> sslmode_word(std::string_view w) {
    using M = postgres::PostgresSslMode;
    if (w == "disable") return M::disable;
    if (w == "prefer") return M::prefer;
    if (w == "require") return M::require;
    if (w == "verify-ca" || w == "verify_ca") return M::verify_ca;
    if (w == "verify-full" || w == "verify_full") return M::verify_full;
    return std::nullopt;
}

// Applied to the section's paths only. An empty value in the URL stays set, so it can replace a
// path of the section.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
    if (v && !v->empty()) return v;
    return std::nullopt;
}

}  // namespace

// Bytes are decoded before the text is read as UTF-8, because one character may be spread over
// several escapes: %C3%A9 is valid only once both bytes stand together.
std::string percent_decode_param(std::string_view raw) {
    return core::utf8_lossy(detail::percent_decode_bytes(raw));
}

Error postgres_url_error(std::string message) {
    return Error("postgres.url: " + std::move(message));
}

bool is_postgres_url(std::string_view text) {
    return text.starts_with("postgres://") || text.starts_with("postgresql://");
}

Result<PgTlsRequest> merge_tls_settings(const postgres::PostgresConfig& section) {
    PgTlsRequest req;
    req.sslmode = section.sslmode;
    req.ca_cert = non_empty(section.ca_cert);
    req.client_cert = non_empty(section.client_cert);
    req.client_key = non_empty(section.client_key);
    // Trimming comes before the prefix test, otherwise a URL with a leading space would be taken
    // for the key=value form.
    const std::string_view url = core::trim_unicode(section.url);

    if (!is_postgres_url(url)) {
        // The search looks at values too: a password holding these letters
        // is refused as well, rather than guessing where values start.
        if (url.find("sslmode") != std::string_view::npos) {
            return fail(postgres_url_error(
                "`sslmode` in a key=value connection string is not supported; use a postgres:// URL or the "
                "`sslmode` config field"));
        }
        req.conn_string = std::string(url);
    } else if (const auto q = url.find('?'); q == std::string_view::npos) {
        req.conn_string = std::string(url);
    } else {
        std::vector<std::string_view> kept;
        std::string_view query = url.substr(q + 1);
        // One piece per turn, empty ones dropped: "?&&a=1&&b=2&" splits into "", "", "a=1", "",
        // "b=2", "" and is put together again as "?a=1&b=2".
        while (true) {
            const auto amp = query.find('&');
            const std::string_view piece = query.substr(0, amp);
            if (!piece.empty()) {
                const auto eq = piece.find('=');
                const std::string_view name = piece.substr(0, eq);
                // A name without "=" has an empty value, so a bare "sslmode" is refused as an
                // invalid word rather than ignored.
                const std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
                if (name == "sslrootcert") {
                    req.ca_cert = percent_decode_param(value);
                } else if (name == "sslcert") {
                    req.client_cert = percent_decode_param(value);
                } else if (name == "sslkey") {
                    req.client_key = percent_decode_param(value);
                } else if (name == "sslmode") {
                    const std::string word = percent_decode_param(value);
                    const auto mode = sslmode_word(word);
                    if (!mode) {
                        return fail(postgres_url_error(fmt::format(
                            "invalid sslmode `{}` (expected disable, prefer, require, verify-ca or verify-full)",
                            word)));
                    }
                    // Later pieces overwrite earlier ones: "sslmode=require&sslmode=disable" ends
                    // as disable. A bad word fails at once, even if a good one follows.
                    req.sslmode = *mode;
                } else {
                    // Passed on undecoded, since the connection-string reader gets the text as it
                    // was written.
                    kept.push_back(piece);
                }
            }
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
        // The "?" is added back only with the first kept piece, so a query of TLS settings alone
        // disappears entirely.
        req.conn_string = std::string(url.substr(0, q));
        for (std::size_t i = 0; i < kept.size(); ++i) {
            req.conn_string += i == 0 ? '?' : '&';
            req.conn_string += kept[i];
        }
    }

    // Checked after the merge, so the certificate may come from the section and the key from the
    // URL. An empty URL value counts as set here, and the rule holds for disable too.
    if (req.client_cert.has_value() != req.client_key.has_value()) {
        return fail("postgres: client_cert and client_key must be set together (mutual TLS)");
    }
    return req;
}

}  // namespace kelm::postgres
