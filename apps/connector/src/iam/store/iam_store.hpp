// The identity store in auth.db: single sign-on users, named API tokens and
// browser sessions. Token secrets and session ids are kept only as their
// SHA-256; a provider refresh token is sealed under the master key, and
// without one it is kept in this process's memory only, never on disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "db/connection.hpp"
#include "iam/role.hpp"
#include "secrets/master_key.hpp"

namespace kelm::iam {

// The schema batch of auth.db, write-ahead logging last.
extern const std::string_view kAuthSchema;

// "klx_": the fixed start of every named token.
inline constexpr std::string_view kTokenPrefix = "klx_";

struct IamUser {
    std::string id;
    std::string subject;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<Role> idp_role;
    std::optional<Role> role_override;
    bool disabled = false;
    std::optional<std::int64_t> last_login_at;
    std::int64_t created_at = 0;

    // role_override, else idp_role, else viewer.
    Role effective_role() const;
};

struct ApiToken {
    std::string id;
    std::string name;
    std::string prefix;
    Role role;
    std::int64_t created_at = 0;
    std::string created_by;
    // The signed-in user whose tokens, one made by the next, led to this
    // one (`Identity::token_user`); absent when the configured token began
    // the chain, and in tokens made before it was kept.
    std::optional<std::string> created_person;
    // That user's account, which a change of name leaves as it is.
    std::optional<std::string> created_account;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> last_used_at;
    std::optional<std::int64_t> revoked_at;
};

struct SessionRecord {
    std::string id_hash;
    std::string user_id;
    std::string csrf;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    std::optional<std::int64_t> token_exp;
    std::optional<std::string> refresh_token;  // opened
    bool mfa = false;
};

struct CreatedToken {
    ApiToken info;
    std::string plain;  // shown once, never stored
};

struct CreatedSession {
    std::string id;  // the cookie value; only its hash is stored
    std::string csrf;
    std::int64_t expires_at = 0;
};

// A change of one property: none keeps it.
struct RoleOverrideChange {
    std::optional<Role> role;  // none clears the override
};

// The nine-member JSON form of a token; never the hash.
nlohmann::json api_token_to_json(const ApiToken& token);
// The JSON form of a user, with its effective role.
nlohmann::json user_view(const IamUser& user);

namespace detail {
inline constexpr std::string_view kUserColumns =
    "SELECT id, subject, email, name, idp_role, role_override, disabled, last_login_at, created_at";
inline constexpr std::string_view kTokenColumns =
    "SELECT id, name, prefix, role, created_at, created_by, expires_at, last_used_at, revoked_at, created_person, "
    "created_account";
std::string iam_sql(std::string_view head, std::string_view tail);
// A column of another type than the users table declares fails the row.
Result<IamUser> read_user(const db::Statement& s);
Result<std::optional<IamUser>> user_by_id(const db::Lock& lock, const std::string& id);
}  // namespace detail

class IamStore {
public:
    // `key` may be null: refresh tokens then stay in memory only.
    IamStore(std::shared_ptr<db::Connection> db, secrets::MasterKeyRef key);

    Result<std::vector<IamUser>> list_users();
    Result<std::optional<IamUser>> update_user(const std::string& id, std::optional<RoleOverrideChange> role_override,
                                               std::optional<bool> disabled);
    Result<IamUser> upsert_login_user(const std::string& subject, const std::optional<std::string>& email,
                                      const std::optional<std::string>& name, Role idp_role);

    Result<std::vector<ApiToken>> list_tokens();
    Result<CreatedToken> create_token(std::string_view name, Role role, const std::string& created_by,
                                      std::optional<std::int64_t> expires_at,
                                      const std::optional<std::string>& created_person = std::nullopt,
                                      const std::optional<std::string>& created_account = std::nullopt);
    Result<std::optional<ApiToken>> find_token_by_hash(const std::string& hash);
    Result<void> touch_token(const std::string& id, std::int64_t at);
    Result<std::optional<ApiToken>> revoke_token(const std::string& id);

    Result<CreatedSession> create_session(const std::string& user_id, std::int64_t lifetime_ms,
                                          std::optional<std::int64_t> token_exp,
                                          std::optional<std::string> refresh_token, bool mfa);
    Result<void> refresh_session(const std::string& id_hash, const std::string& user_id,
                                 std::optional<std::int64_t> token_exp, std::optional<std::string> refresh_token,
                                 bool mfa, std::optional<Role> idp_role);
    // The session and its user, or none when either row is missing. Expiry
    // and the disabled flag are the caller's to judge.
    struct SessionUser {
        SessionRecord session;
        IamUser user;
    };
    Result<std::optional<SessionUser>> session_user(const std::string& id_hash);
    Result<void> delete_session(const std::string& id_hash);
    // Deletes sessions whose end is at or before `now`; returns the count.
    Result<std::int64_t> purge_sessions(std::int64_t now);

    // Whether refresh tokens are sealed on disk (a master key is loaded).
    bool seals_refresh_tokens() const { return key_ != nullptr; }
    db::Connection& db() { return *db_; }

private:
    // What goes into the refresh_token column: sealed, or NULL while the
    // value is kept in memory.
    std::optional<std::string> stored_refresh_token(const std::string& id_hash,
                                                    const std::optional<std::string>& plain);
    Result<std::optional<std::string>> opened_refresh_token(const std::string& id_hash,
                                                            std::optional<std::string> stored);
    // Forgets the in-memory refresh tokens of the sessions about to be
    // deleted: `select` reads their id_hash with `value` bound as ?1.
    template <class Value>
    Result<void> forget_remembered_refresh(const db::Lock& lock, std::string_view select, const Value& value);

    std::shared_ptr<db::Connection> db_;
    secrets::MasterKeyRef key_;
    std::mutex memory_mu_;
    std::map<std::string, std::string> memory_refresh_;  // by id hash, only without a key
};

}  // namespace kelm::iam
