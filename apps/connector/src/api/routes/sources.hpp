// Sources added while the service runs: the screening of a new source
// (id, URL, method, host, serial line and query checks), add, list, remove
// and the firing of an inject source.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "iam/source_host_guard.hpp"
#include "sources/kinds/runtime_source.hpp"

namespace kelm::connector {
class Connector;
}

namespace kelm::api::routes {

class RouteMount;

// An http source's URL as the host check sees it.
struct SourceUrl {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
};
// "url must be absolute (http:// or https://)" or "scheme '{scheme}' not
// allowed (http/https only)" on refusal.
std::expected<SourceUrl, std::string> parse_source_url(std::string_view url);

// The first refusal of the source's checks, by kind; none when it passes.
// Blocking: the host check resolves names.
std::optional<std::string> screen_runtime_source(const sources::kinds::RuntimeSource& source, bool allow_private,
                                                 const iam::HostResolver& resolve = iam::system_resolver());

// The connector and `connector.allow_private_sources`, read under the
// state's lock; no connector (and private ranges allowed) without a state.
struct SourcesReach {
    std::shared_ptr<connector::Connector> runtime;
    bool allow_private = true;
};
SourcesReach reach_of(const ApiState& state);

struct SourcesApi {
    // {"ok", "key", "source", "id", "connected"} or {"ok": false, "key",
    // "error"}. Blocking.
    static ApiReply add(connector::Connector* runtime, const sources::kinds::RuntimeSource& source, bool allow_private,
                        const iam::HostResolver& resolve = iam::system_resolver());
    // {"sources": [...]}: every live source status.
    static ApiReply list(const connector::Connector* runtime);
    // {"ok", "key"}: ok only when a source added at run time was removed.
    static ApiReply remove(connector::Connector* runtime, std::string_view key);
    // Fires an inject source: {"ok": true, "key"} or {"ok": false, "key",
    // "error"}. Blocking: it may wait while the flow is full.
    static ApiReply inject(connector::Connector* runtime, std::string_view key);
};

void mount_sources_routes(RouteMount& mount);

}  // namespace kelm::api::routes
