// The named token routes over the identity store: list, create and revoke
// named API tokens. What a handler adds to `audit` goes into the request's
// audit detail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/api_types.hpp"
#include "core/record.hpp"
#include "iam/store/iam_store.hpp"

namespace kelm::api::routes {

class RouteMount;

// The body of POST /api/auth/tokens.
struct CreateTokenBody {
    std::string name;
    std::string role;
    std::optional<std::uint32_t> expires_in_days;
};

struct TokensApi {
    // GET /api/auth/tokens: 200 {"tokens": [...]}.
    static ApiReply list(iam::IamStore& store);
    // POST /api/auth/tokens: 201 {"token": plain, "info": token}. `creator`
    // is the caller's actor name, `creator_user` and `creator_account` the
    // signed-in user behind it; `now_ms` the handler's clock.
    static ApiReply create(iam::IamStore& store, const CreateTokenBody& body, const std::string& creator,
                           const std::optional<std::string>& creator_user,
                           const std::optional<std::string>& creator_account, std::int64_t now_ms,
                           nlohmann::json& audit);
    // DELETE /api/auth/tokens/{id}: 200 {"ok": true}.
    static ApiReply revoke(iam::IamStore& store, const std::string& id, nlohmann::json& audit);
};

void mount_tokens_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {
template <>
struct RecordInfo<api::routes::CreateTokenBody> {
    using R = api::routes::CreateTokenBody;
    static constexpr std::string_view name = "CreateToken";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("name", &R::name).required(), field("role", &R::role).required(),
                                                 field("expires_in_days", &R::expires_in_days)};
};
}  // namespace kelm::core
