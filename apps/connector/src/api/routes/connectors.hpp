// The connector routes: importing a WSDL 1.1 description, pasted or
// fetched from a URL, into the SOAP operations a soap node can call; the
// deployed polling connectors (SFTP folders, IMAP mailboxes) with their poll
// state, an SFTP connector's ledger rows, and a poll started at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/api_types.hpp"
#include "api/router.hpp"
#include "core/record.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
}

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
    // The three composed: the refusal, else the text parsed or the URL
    // fetched and parsed. Blocks for a fetch.
    static ApiReply import_wsdl(const ApiState& state, const WsdlReq& request);

    // {sources: [...]}: the deployed polling connectors in deployment order
    // with their poll state; an empty list without a flow engine.
    static ApiReply list(const ApiState& state);
    // {source, files}: at most `limit` (100 when absent, within 1..1000)
    // ledger rows of the SFTP connector whose node is `node`, newest first;
    // 404 "'<node>' is not a deployed sftp source" otherwise.
    static ApiReply files(const pipeline::PipelineExecutor& executor, std::string_view node,
                          std::optional<std::uint64_t> limit);
};

// Runs one poll of the connector whose node is `node` and answers {ok,
// report}; 404 "'<node>' is not a deployed sftp/imap source" otherwise.
boost::asio::awaitable<ApiReply> poll_connector(std::shared_ptr<pipeline::PipelineExecutor> executor, std::string node);

void mount_connectors_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::WsdlReq> {
    static constexpr std::string_view name = "WsdlReq";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields =
        FieldList{field("wsdl", &api::routes::WsdlReq::wsdl), field("url", &api::routes::WsdlReq::url)};
};

extern template Result<api::routes::WsdlReq> read_value<api::routes::WsdlReq>(ValueSource&, NullPolicy);

}  // namespace kelm::core
