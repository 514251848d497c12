// The authenticated caller of one API request, as the access guard hands it
// to handlers (a request extension): how it signed in, its name for the
// audit log and its role.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iam/role.hpp"

namespace kelm::iam {

struct Identity {
    // A browser session, a named API token, or the configured API token.
    enum class Kind { User, Token, Legacy };
    Kind kind = Kind::Legacy;
    std::string name;
    // Who the caller is, whatever its name: a user's or a named token's id,
    // "api-token" for the configured token. Names are not unique (a display
    // name two people share, a token made again under a revoked one's).
    std::string account;
    std::optional<std::string> email;
    Role role;
    // A browser session's CSRF value; absent for both token kinds.
    std::optional<std::string> csrf;
    std::int64_t session_expires_at = 0;  // Unix milliseconds, sessions only
    std::int64_t token_expires_at = 0;    // Unix milliseconds, named tokens that expire only
    bool mfa = false;
    // The person behind a named token, for rules that need two people: the
    // signed-in user whose tokens, one made by the next, led to it
    // (`token_user`), else the name of the caller that made it.
    std::optional<std::string> created_by;
    // A named token made by a signed-in user, or by a token such a user's
    // tokens made: that user, and the user's account (absent in tokens made
    // before it was kept).
    std::optional<std::string> token_user;
    std::optional<std::string> token_user_account;
    // A named token: the names of the tokens that made it, one made by the
    // next, nearest first (`token_makers`).
    std::vector<std::string> token_makers;
    // The count of ended credentials read before this caller was found: a
    // socket compares later counts with it, so that a credential ended while
    // the request was on its way is still seen.
    std::uint64_t credential_generation = 0;

    // "user", "token" or "legacy", as the audit log's actor kind.
    static std::string_view kind_word(Kind kind) {
        switch (kind) {
            case Kind::User: return "user";
            case Kind::Token: return "token";
            case Kind::Legacy: break;
        }
        return "legacy";
    }
};

// Who a caller is as a person: a user; the person behind a named token; the
// configured token's own account, which everyone who holds it shares (and
// so do the tokens it makes, whose maker it is).
inline std::optional<std::string> person_behind(const Identity& caller) {
    switch (caller.kind) {
        case Identity::Kind::User: return caller.name;
        case Identity::Kind::Token: return caller.created_by;
        case Identity::Kind::Legacy: break;
    }
    if (caller.account.empty()) return std::nullopt;
    return caller.account;
}

// The account of that person, which outlives a change of name: a user's
// own, a named token's signed-in user's, the configured token's.
inline std::optional<std::string> account_behind(const Identity& caller) {
    switch (caller.kind) {
        case Identity::Kind::User:
        case Identity::Kind::Legacy: break;
        case Identity::Kind::Token: return caller.token_user_account;
    }
    if (caller.account.empty()) return std::nullopt;
    return caller.account;
}

}  // namespace kelm::iam
