// The connector routes: importing a WSDL 1.1 description, pasted or
// fetched from a URL, into the SOAP operations a soap node can call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/api_types.hpp"
#include "api/router.hpp"
#include "core/record.hpp"

namespace kelm::api::routes {

class RouteMount;

// Exactly one of the two; other keys are ignored.
struct WsdlReq {
    std::optional<std::string> wsdl;
    std::optional<std::string> url;
};

// A fetched document is at most this large.
inline constexpr std::size_t kMaxWsdlBytes = 4 * 1024 * 1024;

struct ConnectorsApi {
    // 400 unless exactly one of `wsdl` (not blank) and `url` is given.
    static std::optional<ApiReply> refuse_request(const WsdlReq& request);
    // {ok: true, wsdl: {target_namespace, operations}}, or 422 with the
    // parser's text.
    static ApiReply import_text(std::string_view text);
    // Fetches `url` (GET, 20 s, 4 MiB, the engine's host allowlist) and
    // imports it: 503 without a flow engine, 422 for a refused URL, 502
    // when the fetch fails. Blocks for the whole fetch.
    static ApiReply import_url(const ApiState& state, const std::string& url);
};

void mount_connectors_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::WsdlReq> {
    static constexpr std::string_view name = "WsdlReq";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields =
        std::tuple{field("wsdl", &api::routes::WsdlReq::wsdl), field("url", &api::routes::WsdlReq::url)};
};

extern template Result<api::routes::WsdlReq> read_value<api::routes::WsdlReq>(ValueSource&, NullPolicy);

}  // namespace kelm::core
