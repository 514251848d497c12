// The run-time http and soap node: one outbound call per record. Before the
// network it fetches the secrets its settings name, decides the posting
// mode, renders URL, headers and body, validates the body against its
// OpenAPI operation and judges the URL against the host allowlist; then a
// dry run records the request, a held-back write marks the record, a mocked
// node asks its mock service, and everything else is sent under one permit
// of the engine-wide bound on calls in flight, on the environment's call
// threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "nodes/http_auth/applied_auth.hpp"
#include "flow/node_env/node_env.hpp"
#include "nodes/http/http_node_spec.hpp"
#include "nodes/http/mock_services.hpp"
#include "flow/openapi/openapi_registry.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::http {

// `text` with each listed value, then the single one, replaced by "***"
// wherever it occurs; values of 3 bytes or less stay visible.
std::string mask_call_text(std::string text, const std::optional<std::string>& secret,
                           const std::optional<std::vector<std::string>>& secrets);

// What every http and soap node of one engine shares.
struct HttpNodeShared {
    std::shared_ptr<const node_env::HttpEnv> env;
    std::shared_ptr<const openapi::OpenApiRegistry> openapi;
    std::shared_ptr<const MockServices> mocks;
};

// Shared parts around `env`: an empty registry and the mock stand-in.
HttpNodeShared http_node_shared(std::shared_ptr<const node_env::HttpEnv> env,
                                std::shared_ptr<const openapi::OpenApiRegistry> openapi = nullptr);

// One answer as the response step reads it.
struct HttpAnswer {
    std::string host;  // the URL's host, "?" without one, or "mock:<name>"
    int status = 0;
    bool json = false;
    std::string body;
    const http_auth::AppliedAuth* auth = nullptr;  // none without `auth` and for mock answers
    bool repeat = false;                           // the answer to the repeat after a 401
    const std::optional<std::string>* extra_secret = nullptr;
    const std::vector<std::string>* env_values = nullptr;
};

// The values an answer's messages must not show: the auth block's secrets
// and the environment values the call was rendered with; none when empty.
std::optional<std::vector<std::string>> masked_values(const http_auth::AppliedAuth* auth,
                                                      const std::vector<std::string>* env_values);

// Whether a Content-Type value marks a JSON answer: visible ASCII and tabs
// only, containing "json" (case-sensitive).
bool json_content_type(std::string_view value);

class HttpNode final : public records::PipelineNode {
public:
    HttpNode(HttpNodeConfig config, HttpNodeShared shared);

    std::string_view kind() const override { return config_.soap ? "soap" : "http"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;

    // Why the request is held back under `mode`, or none when it may go.
    std::optional<std::string> skip_reason(HttpNodeMode mode, std::string_view host) const;
    // Sets `http_result` on an object record and traces the skip.
    void record_skip(records::Frame& frame, std::string_view reason, HttpNodeMode mode, std::string_view host,
                     std::string_view path, bool dry_run) const;
    records::NodeOutcome fail(records::Frame frame, std::string message) const;
    records::NodeOutcome retry(records::Frame frame, std::string message) const;
    // Decides the outcome from one answer, real or mocked.
    records::NodeOutcome handle_response(records::Frame frame, const HttpAnswer& answer) const;

    const HttpNodeConfig& config() const { return config_; }

private:
    struct Call;
    // The steps of `process`, in its order. First the setting texts that
    // may name secrets or environment variables.
    std::vector<std::string> referenced_texts() const;
    Result<HttpNodeMode> posting_mode(const node_env::HttpEnv& env) const;
    // URL (returned as rendered), headers, body or SOAP envelope, time-out.
    Result<std::string> render_request(Call& call, const nlohmann::json& record, const node_env::HttpEnv& env,
                                       bool dry_run) const;
    Result<void> check_request_body(const Call& call) const;
    // The URL against the host allowlist; sets what is sent from here on.
    Result<void> judge_url(Call& call, const std::string& url, const node_env::HttpEnv& env) const;
    records::NodeOutcome record_dry_run(records::Frame frame, const Call& call, const std::optional<std::string>& reason,
                                        const std::vector<std::string>& texts, records::StepContext& ctx) const;
    boost::asio::awaitable<records::NodeOutcome> mock_call(records::Frame frame, Call& call) const;
    boost::asio::awaitable<records::NodeOutcome> exchange(records::Frame frame, Call& call) const;
    records::NodeOutcome status_failure(records::Frame frame, const HttpAnswer& answer) const;
    records::NodeOutcome succeed(records::Frame frame, nlohmann::json value, int status) const;
    std::string method() const;

    HttpNodeConfig config_;
    HttpNodeShared shared_;
};

}  // namespace kelm::pipeline::nodes::http
