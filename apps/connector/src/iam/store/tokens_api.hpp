// The users and named tokens routes as plain handlers over the identity
// store: list, change and disable single sign-on users; list, create and
// revoke named API tokens. The router reads bodies and runs these where
// blocking work may run; what a handler adds to `audit` goes into the
// request's audit detail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/api_types.hpp"
#include "core/record.hpp"
#include "iam/store/iam_store.hpp"

namespace kelm::iam {

// The body of POST /api/auth/tokens.
struct CreateTokenBody {
    std::string name;
    std::string role;
    std::optional<std::uint32_t> expires_in_days;
};

// {"error": message}, without an `ok` member.
api::ApiResult iam_error(int status, std::string message);

struct UsersApi {
    // GET /api/auth/users: 200 {"users": [...]}.
    static api::ApiResult list(IamStore& store);
    // PUT /api/auth/users/{id} with any JSON body.
    static api::ApiResult update(IamStore& store, const std::string& id, const nlohmann::json& body,
                                 nlohmann::json& audit);
};

struct TokensApi {
    // GET /api/auth/tokens: 200 {"tokens": [...]}.
    static api::ApiResult list(IamStore& store);
    // POST /api/auth/tokens: 201 {"token": plain, "info": token}. `creator`
    // is the caller's actor name; `now_ms` the handler's clock.
    static api::ApiResult create(IamStore& store, const CreateTokenBody& body, const std::string& creator,
                                 std::int64_t now_ms, nlohmann::json& audit);
    // DELETE /api/auth/tokens/{id}: 200 {"ok": true}.
    static api::ApiResult revoke(IamStore& store, const std::string& id, nlohmann::json& audit);
};

}  // namespace kelm::iam

namespace kelm::core {
template <>
struct RecordInfo<iam::CreateTokenBody> {
    using R = iam::CreateTokenBody;
    static constexpr std::string_view name = "CreateToken";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = std::tuple{field("name", &R::name).required(), field("role", &R::role).required(),
                                                 field("expires_in_days", &R::expires_in_days)};
};
}  // namespace kelm::core
