/*
 * Performs one bounded GET and turns its outcome into either a body or a catalogue_unavailable
 * error. load_catalogue derives the address with catalogue_base_url, passes it to fetch_limited,
 * then parses the body and checks its shape, returning the first error met. In fetch_limited the
 * order of checks decides the message: an oversized body first, then a missing response, then the
 * status, then the size of the body received.
 */
#include "packages/catalogue_fetch.hpp"

#include <fmt/format.h>

#include "core/json_text_reader.hpp"
#include "net/http_client.hpp"
#include "packages/packages_settings.hpp"
#include "packages/semver.hpp"

namespace kelm::packages {

std::expected<std::string, PackageError> fetch_limited(std::string_view url, std::size_t limit,
                                                       const FetchOptions& options) {
    const std::string target(url);
    auto unavailable = [](std::string message) { return std::unexpected(PackageError::catalogue_unavailable(message)); };
    net::HttpClientOptions client_options = net::client_builder();
    client_options.request_timeout = options.timeout;
    // A redirect would step around the origin rule the caller applied to
    // this very URL; any other scheme is refused by the client.
    client_options.follow_redirects = false;
    client_options.protocols = "http,https";
    auto client = net::HttpClient::build(std::move(client_options));
    if (!client) return unavailable("cannot build the HTTP client: " + client.error().message);
    // The request carries the limit too, so an oversized body can be reported through
    // body_too_large instead of being returned whole.
    net::HttpRequest request;
    request.url = target;
    request.headers.emplace_back("user-agent", "kelm-loom/" + format_version(program_version()));
    request.max_body_bytes = limit;
    const net::HttpOutcome outcome = (*client)->send(request);
    // Built early because two exits use it. The division drops the remainder, so
    // kDownloadLimitBytes, 8 MiB plus 1024 bytes, reads as 8 MiB.
    const std::string too_large = fmt::format("{} is larger than {} MiB", target, limit / (1024 * 1024));
    if (outcome.body_too_large) {
        // An error status is reported as such even when its body was long.
        if (outcome.status_before_failure != 0 &&
            (outcome.status_before_failure < 200 || outcome.status_before_failure > 299))
            return unavailable(fmt::format("{} answered {}", target, net::status_text(outcome.status_before_failure)));
        return unavailable(too_large);
    }
    // Without a response, status_before_failure tells how far the exchange got: a 2xx means the
    // body read broke off, another non-zero value is reported as the server's answer, and 0 means
    // no status was seen.
    if (!outcome.response) {
        // The head had come when the failure struck: the body read failed.
        if (outcome.status_before_failure >= 200 && outcome.status_before_failure <= 299)
            return unavailable(fmt::format("reading {}: {}", target, outcome.detail));
        if (outcome.status_before_failure != 0)
            return unavailable(fmt::format("{} answered {}", target, net::status_text(outcome.status_before_failure)));
        return unavailable(fmt::format("cannot reach {}: {}", target, outcome.detail));
    }
    const int status = outcome.response->status;
    if (status < 200 || status > 299) return unavailable(fmt::format("{} answered {}", target, net::status_text(status)));
    // Measures the body itself as well, so a returned string is within the limit whatever the
    // client flagged. A body of exactly `limit` bytes passes.
    if (outcome.response->body.size() > limit) return unavailable(too_large);
    return outcome.response->body;
}

std::expected<nlohmann::json, PackageError> load_catalogue(std::string_view catalogue_url,
                                                           const FetchOptions& options) {
    auto base = catalogue_base_url(catalogue_url);
    if (!base) return std::unexpected(std::move(base.error()));
    auto body = fetch_limited(*base, kCatalogueLimitBytes, options);
    if (!body) return std::unexpected(std::move(body.error()));
    auto document = core::parse_json_text(*body);
    if (!document)
        return std::unexpected(PackageError::catalogue_unavailable("the catalogue is not JSON: " + document.error().message));
    // The order matters: contains is asked only of an object, and operator[] runs only once the
    // key is known, since on a non-const value it would insert a null for a missing key.
    if (!document->is_object() || !document->contains("packages") || !(*document)["packages"].is_array())
        return std::unexpected(PackageError::catalogue_unavailable("the catalogue has no `packages` list"));
    return std::move(*document);
}

}  // namespace kelm::packages
