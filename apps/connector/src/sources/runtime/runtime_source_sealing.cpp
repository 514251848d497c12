/*
 * Turns the credentials of HTTP sources into sealed text for storage and back into clear text for
 * running; other source kinds pass through unchanged. Both directions use the same header-name
 * test, the same sealed prefix and the same label per field, so these must change together or
 * stored values stay sealed or fail to open. The prefix also lets a list mix sealed and clear
 * values, and keeps a second sealing from wrapping a value twice.
 */
#include "sources/runtime/runtime_source_sealing.hpp"

#include <fmt/format.h>

#include "core/secret_key.hpp"
#include "privacy/url_redaction.hpp"
#include "secrets/credential_name.hpp"
#include "secrets/sealed.hpp"

namespace kelm::connector {

bool is_credential_header(std::string_view name) {
    return secrets::is_credential_name(name) || core::is_secret_key(name);
}

bool carries_credentials(std::string_view url) {
    // The prefix test comes first, so sealed text is never taken for a URL to redact.
    return !url.starts_with(secrets::kSealedPrefix) && privacy::redact_url(url, false) != url;
}

std::vector<sources::kinds::RuntimeSource> seal_runtime_sources(const std::vector<sources::kinds::RuntimeSource>& list,
                                                                const secrets::MasterKey* key,
                                                                bool* clear_credentials) {
    std::vector<sources::kinds::RuntimeSource> out = list;
    bool clear = false;
    for (auto& source : out) {
        auto* http = std::get_if<sources::http::HttpSource>(&source);
        if (http == nullptr) continue;
        if (carries_credentials(http->url)) {
            if (key == nullptr)
                clear = true;
            else
                http->url = secrets::seal_text(key->data_key, key->key_id, kRuntimeUrlLabel, http->url);
        }
        // The URL is done by now, so a source without headers still gets its URL sealed.
        if (!http->headers) continue;
        for (auto& [name, value] : *http->headers) {
            if (!is_credential_header(name) || value.starts_with(secrets::kSealedPrefix)) continue;
            if (key == nullptr) {
                clear = true;
                continue;
            }
            value = secrets::seal_text(key->data_key, key->key_id, kRuntimeHeaderLabel, value);
        }
    }
    // Written on false too, so a caller's earlier value does not linger.
    if (clear_credentials != nullptr) *clear_credentials = clear;
    return out;
}

Result<sources::kinds::RuntimeSource> open_runtime_source(sources::kinds::RuntimeSource source,
                                                          const secrets::MasterKey* key) {
    auto* http = std::get_if<sources::http::HttpSource>(&source);
    if (http == nullptr) return source;
    if (http->url.starts_with(secrets::kSealedPrefix)) {
        auto opened = secrets::open_sealed_text(key, kRuntimeUrlLabel, http->url);
        // One value that does not open fails the whole source; the caller never gets it half
        // opened.
        if (!opened) return fail(fmt::format("url: {}", opened.error().message()));
        http->url = std::move(*opened);
    }
    if (!http->headers) return source;
    for (auto& [name, value] : *http->headers) {
        if (!is_credential_header(name) || !value.starts_with(secrets::kSealedPrefix)) continue;
        auto opened = secrets::open_sealed_text(key, kRuntimeHeaderLabel, value);
        if (!opened) return fail(fmt::format("header '{}': {}", name, opened.error().message()));
        value = std::move(*opened);
    }
    return source;
}

}  // namespace kelm::connector
