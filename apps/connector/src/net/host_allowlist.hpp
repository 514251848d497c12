// The outbound host allowlist: every host the flows call (http and soap
// nodes, token endpoints, WSDL downloads, SFTP, IMAP, SMTP) must be admitted
// by one of its entries; an empty list admits nothing.
//
// The list is held once by the node environment, built by `host_allowlist`
// and shared (std::shared_ptr<const std::vector<std::string>>); the checks
// borrow it as a span of those stored entries for the length of one call.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/url_check.hpp"

namespace kelm::net {

// One configured entry as stored: trimmed, every leading "*." removed, ASCII
// lower case ("*.*.Example.COM" is "example.com").
std::string host_allowlist_entry(std::string_view configured);

// The stored list: each configured entry by host_allowlist_entry, in order,
// those left empty dropped (so a list of blanks is an empty list).
std::vector<std::string> host_allowlist(std::span<const std::string> configured);

// An entry admits the host equal to it and every host below it (a longer
// host ending in '.' and the entry); hosts and entries compare as text, so
// an entry beginning with '.' admits only that very text.
bool host_admitted(std::span<const std::string> allowlist, std::string_view host);

// Parses an http or https URL as the HTTP client will and judges its host
// (lower-cased; an IPv6 address in brackets). The caller must send the
// returned `url`, the text the judged host came from. Fails with "invalid
// http node url '<url>': <reason>", "unsupported url scheme '<scheme>'",
// "url '<url>' has no host", "http host '<host>' denied: the host allowlist
// is empty (set transform.executor.http_host_allowlist)" or "http host
// '<host>' is not in the allowlist".
Result<UrlParts> check_http_url(std::span<const std::string> allowlist, std::string_view url);

// Judges the bare host of a connection (trimmed, brackets around it removed,
// lower case), for a label such as "sftp host", and returns it: the text to
// connect to. Fails with "<label> is empty", "<label> '<host>' is not a host
// name or address" (anything but letters, digits and ".-:_"), "<label>
// '<host>' denied: the host allowlist is empty (set
// transform.executor.http_host_allowlist)" or "<label> '<host>' is not in the
// allowlist (transform.executor.http_host_allowlist)".
Result<std::string> check_conn_host(std::span<const std::string> allowlist, std::string_view host,
                                    std::string_view label);

}  // namespace kelm::net
