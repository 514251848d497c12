// The deploy-time check of a webhook source: its settings read and judged
// once, and what the hook receiver needs prepared from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/ip_block.hpp"
#include "flow/model/flow_doc.hpp"
#include "secrets/ref_resolver.hpp"
#include "sources/webhook/webhook_settings.hpp"

namespace kelm::sources::webhook {

// One `allow_ips` entry: an address and how many leading bits must match.
struct IpNetwork {
    core::IpAddress address;
    std::uint8_t prefix = 0;
};

// What a valid webhook source hands the receiver. `secret` is the resolved
// signature secret: it lives in memory only, never in a file, finding or log.
struct WebhookRoute {
    std::optional<std::uint64_t> wait_ms;
    std::optional<std::uint64_t> max_body_bytes;
    // As written, but for the signature, timestamp and client address header
    // names, which are trimmed and in lower case.
    WebhookSpec spec;
    std::string name;
    std::string source_id;
    std::string secret;
    std::vector<std::string> capture_headers;  // lower-case, sorted, unique
    std::vector<IpNetwork> allowed_networks;
};

// Checks the `webhook` setting of a source node whose `match` is `match`;
// the error's message is the finding's text.
Result<WebhookRoute> check_webhook_source(const pipeline::model::FlowNode& node, std::string_view match,
                                          const secrets::RefResolver& resolve_ref);

// Why the signature secret named by `ref` (the text inside "${...}",
// trimmed) gave no value; names the reference, never a value.
std::string webhook_secret_error(std::string_view ref);

// An `allow_ips` entry: an IPv4 or IPv6 address, optionally "/" and a prefix
// length of at most 32 or 128. An IPv4-mapped IPv6 address counts as IPv4,
// its prefix too. Host bits beyond the prefix are kept as written.
std::optional<IpNetwork> parse_ip_network(std::string_view entry);

}  // namespace kelm::sources::webhook
