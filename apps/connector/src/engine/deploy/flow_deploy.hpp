// Replacing the running flow with a new document, all or nothing: the
// document is prepared first, and only one without issues is recorded as a
// new version, written to flow.json and installed, every pipeline at once.
// Deploys run one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/deploy/flow_install.hpp"
#include "engine/deploy/flow_services.hpp"
#include "engine/executor/executor.hpp"
#include "flow/model/flow_issue.hpp"
#include "release/versions/version_meta.hpp"

namespace kelm::pipeline::deploy {

using release::versions::VersionKind;

struct DeployRequest {
    model::FlowDoc flow;
    std::string actor;
    std::optional<std::string> message;
    // Never `baseline`: that is the start-up load's.
    VersionKind kind = VersionKind::deploy;
    // The live version the caller based its edit on.
    std::optional<std::uint64_t> if_version;
    // Provenance, copied into the version row as given.
    std::optional<std::uint64_t> rollback_of;
    std::optional<release::versions::VersionSource> source;
    std::vector<std::string> co_authors;
    // Whether the document's members outside flows, nodes and edges are the
    // live flow's, read under the deploy lock: a shared-draft deploy edits
    // only those three, and a copy read before the lock would put back what
    // a deploy that went first changed.
    bool keep_live_members = false;
    // The definitions a rollback or an approved promotion puts back, applied
    // under the deploy lock on the blocking pool, after the `if_version`
    // check and before the flow is prepared, so that no other deploy's land
    // between them and this flow; its error refuses the deploy. Its answer
    // puts back what it replaced (the apps document) when the deploy is
    // refused later; event types and lookup tables it added or updated stay.
    std::function<Result<DefinitionsUndo>()> apply_definitions;

    // An offline import's: the actor cleaned as a one-line label.
    static DeployRequest import_(model::FlowDoc flow, std::string_view actor, std::optional<std::string> message);
};

struct DeployOutcome {
    std::uint64_t version = 0;
    std::vector<model::FlowWarning> warnings;
    // The flow this deploy replaced, as it stood under the lock.
    std::shared_ptr<const executor::LiveFlow> replaced;
};

struct DeployError {
    enum class Kind : std::uint8_t {
        protected_env,  // `environment`: a deploy or import in a protected environment
        conflict,       // `live_version`: `if_version` differs from it
        invalid,        // `issues` and `warnings` of the preparation
        definitions,    // `message`: the request's definitions could not be applied
        failed,         // `message`: not recorded, or flow.json not written
    };
    Kind kind = Kind::failed;
    std::string environment;
    std::uint64_t live_version = 0;
    std::vector<model::FlowIssue> issues;
    std::vector<model::FlowWarning> warnings;
    std::string message;
};

using DeployResult = std::expected<DeployOutcome, DeployError>;

// Every deploy path (API, shared draft, rollback, approved promotion, the
// offline import) ends here. The engine and services must outlive the wait.
boost::asio::awaitable<DeployResult> deploy_flow(PipelineExecutor& engine, const FlowServices& services,
                                                 DeployRequest request);

}  // namespace kelm::pipeline::deploy
