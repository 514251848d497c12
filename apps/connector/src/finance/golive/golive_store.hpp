// Go-live requests in `approvals.db`: in a protected environment a change of
// an instance variable that switches a posting node to live is filed by one
// person and approved by a designated other, and the variable is set at that
// moment. Every call is blocking SQLite work on the approvals store's
// connection, whose lock is always taken before the variables store's.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "finance/finance_settings.hpp"
#include "finance/posting_nodes.hpp"
#include "flow/approvals/approval_store.hpp"
#include "flow/model/flow_doc.hpp"
#include "iam/identity.hpp"

namespace kelm::release::vars {
class VarsStore;
}

namespace kelm::finance {

inline constexpr std::size_t kMaxGoLiveTextChars = 2000;
inline constexpr std::int64_t kMaxGoLiveList = 500;

struct GoLiveRequest {
    std::int64_t id = 0;
    std::string var;
    std::string value;
    std::optional<std::string> from_value;
    std::vector<NodeRef> nodes;
    std::string reason;
    std::string status;
    std::string environment;
    std::string requested_by;
    std::string requested_kind;
    std::string requested_at;
    std::string expires_at;
    std::optional<std::string> decided_by;
    std::optional<std::string> decided_kind;
    std::optional<std::string> decided_role;
    std::optional<std::string> decided_at;
    std::optional<std::string> decision_comment;
    std::optional<std::string> applied_at;
    // Who stands behind the requester (a user's name, a token's creator)
    // and that person's account (absent in requests filed before it was
    // kept); stored, never shown.
    std::optional<std::string> requested_person;
    std::optional<std::string> requested_account;
};

// The 18 keys, absent values as null.
nlohmann::json golive_request_to_json(const GoLiveRequest& request);

struct GoLiveError {
    enum class Kind : std::uint8_t {
        NotFound,
        NotProtected,
        NoPostingNode,
        NotLive,
        ConfigOwned,
        RequestPending,
        NotAnApprover,
        SecondApproverRequired,
        Conflict,
        Invalid,
        Db
    };
    Kind kind = Kind::Db;
    std::string message;

    int status() const;
    std::string_view code() const;
    // {code, error, ok: false}
    nlohmann::json body() const;
};

template <class T>
using GoLiveResult = std::expected<T, GoLiveError>;

// Trimmed; none when blank and not required.
GoLiveResult<std::optional<std::string>> require_text(std::string_view field, const std::optional<std::string>& text,
                                                      bool required);

// What filing and deciding read from the running service.
struct GoLiveContext {
    // Set only when the configuration has an `environment` section.
    bool environment_protected = false;
    std::string environment_name;
    GoLiveConfig settings;
    release::vars::VarsStore* vars = nullptr;
};

class GoLiveStore {
public:
    explicit GoLiveStore(std::shared_ptr<pipeline::approvals::ApprovalStore> store) : store_(std::move(store)) {}

    GoLiveResult<GoLiveRequest> get(std::int64_t id);
    // Newest first; unknown status words are dropped; limit clamped to 1..500.
    GoLiveResult<std::vector<GoLiveRequest>> list(const std::vector<std::string>& statuses,
                                                  const std::optional<std::string>& var, std::int64_t limit);
    void expire_due();
    GoLiveResult<GoLiveRequest> create_request(const iam::Identity& caller, const std::string& var,
                                               const std::string& value, const std::optional<std::string>& reason,
                                               const pipeline::model::FlowDoc& flow, const GoLiveContext& context);
    GoLiveResult<GoLiveRequest> decide(const iam::Identity& caller, std::int64_t id, bool approve,
                                       const std::optional<std::string>& comment, const GoLiveContext& context);
    GoLiveResult<GoLiveRequest> cancel(const iam::Identity& caller, std::int64_t id);

private:
    std::shared_ptr<pipeline::approvals::ApprovalStore> store_;
};

}  // namespace kelm::finance
