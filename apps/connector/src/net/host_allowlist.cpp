/*
 * Reduces configured host names to one stored form and judges hosts against that list. Both checks
 * follow one order: bring the input down to a lower-case host, reject what is malformed, refuse
 * everything while the list is empty, then ask host_admitted. That function compares bytes
 * exactly, so it depends on both sides having been lower-cased before: entries by
 * host_allowlist_entry, hosts by the check.
 */
#include "net/host_allowlist.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelm::net {

std::string host_allowlist_entry(std::string_view configured) {
    // Trimming has to come first, since a leading blank would hide the "*." prefix from the loop.
    configured = core::trim_unicode(configured);
    while (configured.starts_with("*.")) configured.remove_prefix(2);
    return core::ascii_lower(configured);
}

std::vector<std::string> host_allowlist(std::span<const std::string> configured) {
    std::vector<std::string> out;
    for (const auto& entry : configured) {
        std::string stored = host_allowlist_entry(entry);
        // An empty entry kept here would equal an empty host and, by the subdomain rule, admit any
        // host ending in '.'.
        if (!stored.empty()) out.push_back(std::move(stored));
    }
    return out;
}

bool host_admitted(std::span<const std::string> allowlist, std::string_view host) {
    for (const auto& entry : allowlist) {
        if (host == entry) return true;
        // ".example.com" names no host of its own; it must not admit
        // "a..example.com" by the subdomain rule.
        if (entry.starts_with('.')) continue;
        // The character just before the matched tail must be a dot. With "example.com" (11
        // characters), "api.example.com" (15) has '.' at index 3 and passes, while
        // "badexample.com" (14) has 'd' at index 2 and does not. The size test keeps that index
        // from wrapping below zero.
        if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

Result<UrlParts> check_http_url(std::span<const std::string> allowlist, std::string_view url) {
    auto parts = parse_absolute_url(url);
    if (!parts) return fail(fmt::format("invalid http node url '{}': {}", url, parts.error().message));
    if (parts->scheme != "http" && parts->scheme != "https")
        return fail(fmt::format("unsupported url scheme '{}'", parts->scheme));
    if (parts->host.empty()) return fail(fmt::format("url '{}' has no host", url));
    // The lower-case copy serves the judgement and the messages; the returned parts keep the host
    // as parsed.
    const std::string host = core::ascii_lower(parts->host);
    if (allowlist.empty())
        return fail(fmt::format(
            "http host '{}' denied: the host allowlist is empty (set transform.executor.http_host_allowlist)", host));
    if (!host_admitted(allowlist, host)) return fail(fmt::format("http host '{}' is not in the allowlist", host));
    return parts;
}

namespace {

// A name or an address and nothing else: the host goes whole into what a
// client library parses (libcurl's SMTP address among them), where a '/',
// '@' or '#' would make it reach the text before it, past the entry that
// admitted the whole.
bool plain_host(std::string_view host) {
    for (const char c : host) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '-' && c != ':' && c != '_') return false;
    }
    return true;
}

}  // namespace

Result<std::string> check_conn_host(std::span<const std::string> allowlist, std::string_view host,
                                    std::string_view label) {
    std::string_view bare = core::trim_unicode(host);
    while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
    while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
    std::string h = core::ascii_lower(bare);
    if (h.empty()) return fail(fmt::format("{} is empty", label));
    if (!plain_host(h)) return fail(fmt::format("{} '{}' is not a host name or address", label, h));
    if (allowlist.empty())
        return fail(fmt::format(
            "{} '{}' denied: the host allowlist is empty (set transform.executor.http_host_allowlist)", label, h));
    if (!host_admitted(allowlist, h))
        return fail(fmt::format("{} '{}' is not in the allowlist (transform.executor.http_host_allowlist)", label, h));
    return h;
}

}  // namespace kelm::net
