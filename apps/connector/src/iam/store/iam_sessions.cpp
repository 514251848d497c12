// The browser-session half of the identity store: sessions keyed by the hash
// of their id, and the provider refresh token that never rests in the clear.
#include <limits>

#include "core/hash.hpp"
#include "core/instant.hpp"
#include "iam/credential_generation.hpp"
#include "iam/request_text.hpp"
#include "iam/store/iam_store.hpp"
#include "secrets/sealed.hpp"

namespace kelm::iam {
namespace {

// The associated data of a sealed refresh token: where it lives.
constexpr std::string_view kRefreshLabel = "sessions.refresh_token";

// Adds, but stops at the largest value when the sum would overflow. The test subtracts b from the
// maximum, so it cannot overflow itself: with a = max - 5 and b = 10, a is above max - 10 and the
// answer is max.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

}  // namespace

// Gives the value for the refresh_token column. With a master key that is the sealed text; without
// one the token goes into memory_refresh_ under the session's hash and the column stays NULL. An
// absent token returns early and leaves a remembered one alone.
std::optional<std::string> IamStore::stored_refresh_token(const std::string& id_hash,
                                                          const std::optional<std::string>& plain) {
    if (!plain) return std::nullopt;
    if (key_) return secrets::seal_text(key_->data_key, key_->key_id, kRefreshLabel, *plain);
    std::lock_guard lock(memory_mu_);
    memory_refresh_[id_hash] = *plain;
    return std::nullopt;
}

// The reverse of stored_refresh_token: a NULL column means that the token, if there is one, is in
// memory. A sealed value that cannot be opened is an error, not a missing token.
Result<std::optional<std::string>> IamStore::opened_refresh_token(const std::string& id_hash,
                                                                  std::optional<std::string> stored) {
    if (!stored) {
        std::lock_guard lock(memory_mu_);
        const auto it = memory_refresh_.find(id_hash);
        if (it == memory_refresh_.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    // The label must be the one used for sealing, since it is authenticated with the text.
    auto opened = secrets::open_sealed_text(key_.get(), kRefreshLabel, std::move(*stored));
    if (!opened) return fail(opened.error().to_error());
    return std::optional<std::string>(std::move(*opened));
}

// Drops the remembered tokens of the sessions that select finds. It must run before those rows are
// deleted, under the same hold of the connection, or the select finds nothing and the tokens stay
// in memory. The statement takes one value as ?1 and gives the id hash as its first column.
template <class Value>
Result<void> IamStore::forget_remembered_refresh(const db::Lock& lock, std::string_view select, const Value& value) {
    {
        // With nothing remembered, as when tokens are sealed into the rows, the query is skipped.
        std::lock_guard mem(memory_mu_);
        if (memory_refresh_.empty()) return {};
    }
    auto ended = lock.prepare(select);
    if (!ended) return fail(std::move(ended.error()));
    ended->bind(1, value);
    for (;;) {
        auto row = ended->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
        // Taken for one erase at a time, inside the connection's lock. Code that holds both takes
        // them in this order.
        std::lock_guard mem(memory_mu_);
        memory_refresh_.erase(ended->text(0));
    }
}

// The body lives in this file, so the string form that update_user calls from another source file
// has to be instantiated here to link.
template Result<void> IamStore::forget_remembered_refresh(const db::Lock&, std::string_view, const std::string&);

// The plain session id goes back to the caller and is not stored; the row is keyed by its SHA-256,
// so a copy of the table does not yield usable ids.
Result<CreatedSession> IamStore::create_session(const std::string& user_id, std::int64_t lifetime_ms,
                                                std::optional<std::int64_t> token_exp,
                                                std::optional<std::string> refresh_token, bool mfa) {
    CreatedSession out{random_token(32), random_token(24), 0};
    const std::int64_t now = core::Instant::now().unix_millis();
    // A very large lifetime ends at the maximum time instead of wrapping into the past.
    out.expires_at = saturating_add(now, lifetime_ms);
    const std::string id_hash = core::sha256_hex(out.id);
    const auto stored = stored_refresh_token(id_hash, refresh_token);

    auto lock = db_->lock();
    if (!lock) return fail(std::move(lock.error()));
    auto s = lock->prepare(
        "INSERT INTO sessions (id_hash, user_id, csrf, created_at, expires_at, token_exp, "
        "refresh_token, mfa) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!s) return fail(std::move(s.error()));
    s->bind(1, id_hash)
        .bind(2, user_id)
        .bind(3, out.csrf)
        .bind(4, now)
        .bind(5, out.expires_at)
        .bind(6, token_exp)
        .bind(7, stored)
        .bind(8, std::int64_t{mfa ? 1 : 0});
    // Without a key the token was remembered before the insert, so a refused insert has to take it
    // out again. With a key the erase finds nothing.
    if (auto r = s->run(); !r) {
        std::lock_guard mem(memory_mu_);
        memory_refresh_.erase(id_hash);
        return fail(std::move(r.error()));
    }
    return out;
}

// Renews a session's provider data and, if a role came along, the user's idp_role. An unknown
// session id is not an error: the update then changes no row.
Result<void> IamStore::refresh_session(const std::string& id_hash, const std::string& user_id,
                                       std::optional<std::int64_t> token_exp, std::optional<std::string> refresh_token,
                                       bool mfa, std::optional<Role> idp_role) {
    // Kept in memory only once the row is known to be there, under the
    // lock a session's end takes too: a refresh still waiting on the provider
    // when the session ended leaves no token behind.
    const auto stored = key_ ? stored_refresh_token(id_hash, refresh_token) : std::nullopt;
    {
        auto lock = db_->lock();
        if (!lock) return fail(std::move(lock.error()));
        // COALESCE keeps the stored token when ?3 is NULL, as when the provider sent no new one.
        // token_exp has no such fallback, so an absent value clears it.
        auto s = lock->prepare(
            "UPDATE sessions SET token_exp = ?2, refresh_token = COALESCE(?3, refresh_token), "
            "mfa = ?4 WHERE id_hash = ?1");
        if (!s) return fail(std::move(s.error()));
        s->bind(1, id_hash).bind(2, token_exp).bind(3, stored).bind(4, std::int64_t{mfa ? 1 : 0});
        if (auto r = s->run(); !r) return fail(std::move(r.error()));
        // Called for its effect on the map; without a key it returns nothing to store.
        if (!key_ && refresh_token && lock->changes() > 0) (void)stored_refresh_token(id_hash, refresh_token);
    }
    if (!idp_role) return {};
    auto lock = db_->lock();
    if (!lock) return fail(std::move(lock.error()));
    auto s = lock->prepare("UPDATE users SET idp_role = ?2 WHERE id = ?1");
    if (!s) return fail(std::move(s.error()));
    s->bind(1, user_id).bind(2, idp_role->as_str());
    return s->run();
}

// Loads a session together with its user. A missing session and a session whose user is gone both
// give an empty optional, while an error means that the read failed. The expiry is handed back and
// not compared with the clock here.
Result<std::optional<IamStore::SessionUser>> IamStore::session_user(const std::string& id_hash) {
    std::optional<std::string> stored_refresh;
    SessionUser out;
    {
        auto lock = db_->lock();
        if (!lock) return fail(std::move(lock.error()));
        auto s = lock->prepare(
            "SELECT user_id, csrf, expires_at, token_exp, refresh_token, mfa FROM sessions "
            "WHERE id_hash = ?1");
        if (!s) return fail(std::move(s.error()));
        s->bind(1, id_hash);
        auto row = s->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return std::optional<SessionUser>();
        // Columns are read by position below, so these rules, the SELECT list and the indexes must
        // keep the same order.
        static constexpr db::ColumnRule kSessionRow[] = {
            {"user_id", db::ColumnType::text, false},       {"csrf", db::ColumnType::text, false},
            {"expires_at", db::ColumnType::integer, false}, {"token_exp", db::ColumnType::integer, true},
            {"refresh_token", db::ColumnType::text, true},  {"mfa", db::ColumnType::integer, false},
        };
        if (auto checked = db::expect_columns(*s, kSessionRow); !checked) return fail(std::move(checked.error()));
        out.session.id_hash = id_hash;
        out.session.user_id = s->text(0);
        out.session.csrf = s->text(1);
        out.session.expires_at = s->int64(2);
        out.session.token_exp = s->opt_int64(3);
        stored_refresh = s->opt_text(4);
        out.session.mfa = s->int64(5) != 0;
        // Read under the same hold of the connection, so session and user belong to the same state
        // of the store.
        auto user = detail::user_by_id(*lock, out.session.user_id);
        if (!user) return fail(std::move(user.error()));
        if (!*user) return std::optional<SessionUser>();
        out.user = std::move(**user);
    }
    // The connection has been released by now, so opening the sealed text does not hold up other
    // callers.
    auto refresh = opened_refresh_token(id_hash, std::move(stored_refresh));
    if (!refresh) return fail(std::move(refresh.error()));
    out.session.refresh_token = std::move(*refresh);
    return std::optional<SessionUser>(std::move(out));
}

// Ending a session that is already gone succeeds.
Result<void> IamStore::delete_session(const std::string& id_hash) {
    auto lock = db_->lock();
    // Forgotten under the lock a refresh remembers under, whatever the
    // delete answers.
    {
        std::lock_guard mem(memory_mu_);
        memory_refresh_.erase(id_hash);
    }
    if (!lock) return fail(std::move(lock.error()));
    auto s = lock->prepare("DELETE FROM sessions WHERE id_hash = ?1");
    if (!s) return fail(std::move(s.error()));
    s->bind(1, id_hash);
    if (auto r = s->run(); !r) return fail(std::move(r.error()));
    // Signalled just when a row really went, so a repeated logout does not disturb other holders.
    if (lock->changes() > 0) credential_ended();
    return {};
}

Result<std::int64_t> IamStore::purge_sessions(std::int64_t now) {
    auto lock = db_->lock();
    if (!lock) return fail(std::move(lock.error()));
    // Uses the same condition and the same now as the DELETE below, so both cover the same rows. A
    // session with expires_at equal to now counts as expired.
    if (auto r = forget_remembered_refresh(*lock, "SELECT id_hash FROM sessions WHERE expires_at <= ?1", now); !r)
        return fail(std::move(r.error()));
    auto s = lock->prepare("DELETE FROM sessions WHERE expires_at <= ?1");
    if (!s) return fail(std::move(s.error()));
    s->bind(1, now);
    if (auto r = s->run(); !r) return fail(std::move(r.error()));
    // Read before another statement runs on the connection, since that could replace the count.
    const std::int64_t removed = lock->changes();
    if (removed > 0) credential_ended();
    return removed;
}

}  // namespace kelm::iam
