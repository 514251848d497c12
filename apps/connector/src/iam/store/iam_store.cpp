/*
 * Keeps users and API tokens in SQLite and holds the schema they share with the browser sessions.
 * Methods take the connection's lock, prepare and bind a statement, and pass rows to readers that
 * check column types before they convert anything. Errors travel back as results, and an empty
 * optional means that no such row exists. Steps that end a credential, such as disabling a user or
 * revoking a token, also call credential_ended so that open connections check again. Where a
 * method locks twice, the first hold is closed by its block before the second is asked for.
 */
#include "iam/store/iam_store.hpp"

#include "iam/store/optional_json.hpp"

#include "core/hash.hpp"
#include "core/instant.hpp"
#include "core/text.hpp"
#include "iam/credential_generation.hpp"
#include "iam/request_text.hpp"

namespace kelm::iam {

// Can be run again on an existing database, because each CREATE has IF NOT EXISTS. Token names are
// not unique here, since a revoked token may share its name with a live one; create_token enforces
// the rule for active ones. No foreign key ties sessions to users, so readers must cope with a
// session whose user is missing.
const std::string_view kAuthSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    subject TEXT NOT NULL UNIQUE,
    email TEXT,
    name TEXT,
    idp_role TEXT,
    role_override TEXT,
    disabled INTEGER NOT NULL DEFAULT 0,
    last_login_at INTEGER,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    prefix TEXT NOT NULL,
    hash TEXT NOT NULL UNIQUE,
    role TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    created_by TEXT NOT NULL,
    expires_at INTEGER,
    last_used_at INTEGER,
    revoked_at INTEGER,
    created_person TEXT,
    created_account TEXT
);
CREATE TABLE IF NOT EXISTS sessions (
    id_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    csrf TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    token_exp INTEGER,
    refresh_token TEXT,
    mfa INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sessions_exp ON sessions(expires_at);
PRAGMA journal_mode=WAL;
)sql";

namespace {

// SQLite would convert a value of another type: a TEXT 'yes' in disabled
// reads as 0 and lets the user in, a TEXT expiry as a time long past or none.
constexpr db::ColumnRule kUserRow[] = {
    {"id", db::ColumnType::text, false},          {"subject", db::ColumnType::text, false},
    {"email", db::ColumnType::text, true},        {"name", db::ColumnType::text, true},
    {"idp_role", db::ColumnType::text, true},     {"role_override", db::ColumnType::text, true},
    {"disabled", db::ColumnType::integer, false}, {"last_login_at", db::ColumnType::integer, true},
    {"created_at", db::ColumnType::integer, false},
};

// In the order of the selected token columns, because read_token reads by position. A new column
// has to be added to the column list, here and in read_token at the same index. The hash is not
// among them, so it does not leave the store with a token.
constexpr db::ColumnRule kTokenRow[] = {
    {"id", db::ColumnType::text, false},
    {"name", db::ColumnType::text, false},
    {"prefix", db::ColumnType::text, false},
    {"role", db::ColumnType::text, false},
    {"created_at", db::ColumnType::integer, false},
    {"created_by", db::ColumnType::text, false},
    {"expires_at", db::ColumnType::integer, true},
    {"last_used_at", db::ColumnType::integer, true},
    {"revoked_at", db::ColumnType::integer, true},
    {"created_person", db::ColumnType::text, true},
    {"created_account", db::ColumnType::text, true},
};

}  // namespace

namespace detail {

// Joins a shared column list to the rest of a statement. The tail brings its own leading space.
std::string iam_sql(std::string_view head, std::string_view tail) {
    std::string out(head);
    out += tail;
    return out;
}

// The type check comes first, since the getters below would let SQLite convert a value silently.
Result<IamUser> read_user(const db::Statement& s) {
    if (auto checked = db::expect_columns(s, kUserRow); !checked) return fail(std::move(checked.error()));
    // A role word that does not parse counts as no role, so effective_role moves on to the next
    // source instead of failing the row.
    auto role = [](const std::optional<std::string>& word) -> std::optional<Role> {
        if (!word) return std::nullopt;
        return Role::parse(*word);
    };
    IamUser u;
    u.id = s.text(0);
    u.subject = s.text(1);
    u.email = s.opt_text(2);
    u.name = s.opt_text(3);
    u.idp_role = role(s.opt_text(4));
    u.role_override = role(s.opt_text(5));
    u.disabled = s.int64(6) != 0;
    u.last_login_at = s.opt_int64(7);
    u.created_at = s.int64(8);
    return u;
}

// Takes the caller's lock, so that a user can be read in the same hold as the rows around it;
// session_user and upsert_login_user rely on that.
Result<std::optional<IamUser>> user_by_id(const db::Lock& lock, const std::string& id) {
    auto s = lock.prepare(iam_sql(kUserColumns, " FROM users WHERE id = ?1"));
    if (!s) return fail(std::move(s.error()));
    s->bind(1, id);
    auto row = s->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<IamUser>();
    auto user = read_user(*s);
    if (!user) return fail(std::move(user.error()));
    return std::optional<IamUser>(std::move(*user));
}

}  // namespace detail

namespace {

using detail::iam_sql;

// Turns the current row into a token and fails on a column of the wrong type.
Result<ApiToken> read_token(const db::Statement& s) {
    if (auto checked = db::expect_columns(s, kTokenRow); !checked) return fail(std::move(checked.error()));
    ApiToken t;
    t.id = s.text(0);
    t.name = s.text(1);
    t.prefix = s.text(2);
    // An unknown role word reads as Viewer, so the token can still be listed and revoked.
    t.role = Role::parse(s.text(3)).value_or(Role::Viewer);
    t.created_at = s.int64(4);
    t.created_by = s.text(5);
    t.expires_at = s.opt_int64(6);
    t.last_used_at = s.opt_int64(7);
    t.revoked_at = s.opt_int64(8);
    t.created_person = s.opt_text(9);
    t.created_account = s.opt_text(10);
    return t;
}

// Runs a token lookup whose tail has ?1 as its one parameter, and reads just the first row. Its
// callers filter on id or hash, which are unique.
Result<std::optional<ApiToken>> token_where(const db::Lock& lock, std::string_view tail, const std::string& value) {
    auto s = lock.prepare(iam_sql(detail::kTokenColumns, tail));
    if (!s) return fail(std::move(s.error()));
    s->bind(1, value);
    auto row = s->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<ApiToken>();
    auto token = read_token(*s);
    if (!token) return fail(std::move(token.error()));
    return std::optional<ApiToken>(std::move(*token));
}

// 1 to 64 Unicode scalar values, none of them a C0 or C1 control or DEL.
bool valid_token_name(std::string_view name) {
    // Must come before the loop, which trusts each lead byte to tell the length of its character
    // and steps by that much.
    if (name.empty() || !core::is_valid_utf8(name)) return false;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size(); ++chars) {
        const auto b = static_cast<unsigned char>(name[i]);
        // Bytes below 0x20 and DEL are controls. Continuation bytes are not met here, because the
        // loop moves from lead byte to lead byte.
        if (b < 0x20 || b == 0x7F) return false;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
        // The lead byte gives the width: "é" is C3 A9, and 0xC3 is below 0xE0, so i moves by 2
        // while chars grows by 1.
        i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    }
    // Counts characters and not bytes, so 64 two-byte letters, 128 bytes, still pass.
    return chars <= 64;
}

// Writes the role as its word, or JSON null when there is none.
nlohmann::json opt_json(const std::optional<Role>& r) {
    return r ? nlohmann::json(r->as_str()) : nlohmann::json();
}

}  // namespace

// An override wins over the provider's role, and Viewer applies when neither is set. With an
// override of Viewer and a provider role that grants more, the user is a Viewer.
Role IamUser::effective_role() const {
    return role_override.value_or(idp_role.value_or(Role::Viewer));
}

// The public form of a token. created_person and created_account are not part of it, and absent
// times appear as null.
nlohmann::json api_token_to_json(const ApiToken& t) {
    return nlohmann::json{{"id", t.id},
                          {"name", t.name},
                          {"prefix", t.prefix},
                          {"role", t.role.as_str()},
                          {"created_at", t.created_at},
                          {"created_by", t.created_by},
                          {"expires_at", opt_json(t.expires_at)},
                          {"last_used_at", opt_json(t.last_used_at)},
                          {"revoked_at", opt_json(t.revoked_at)}};
}

// "role" is the role in force; the two sources stand beside it, so a reader can tell an override
// from the provider's choice.
nlohmann::json user_view(const IamUser& u) {
    return nlohmann::json{{"id", u.id},
                          {"subject", u.subject},
                          {"email", opt_json(u.email)},
                          {"name", opt_json(u.name)},
                          {"role", u.effective_role().as_str()},
                          {"idp_role", opt_json(u.idp_role)},
                          {"role_override", opt_json(u.role_override)},
                          {"disabled", u.disabled},
                          {"last_login_at", opt_json(u.last_login_at)},
                          {"created_at", u.created_at}};
}

// key may be null. Sealing is then impossible, and refresh tokens stay in memory for the life of
// this object.
IamStore::IamStore(std::shared_ptr<db::Connection> db, secrets::MasterKeyRef key)
    : db_(std::move(db)), key_(std::move(key)) {}

// Sorts by the first of name, email and subject that is set. NOCASE folds ASCII letters only. One
// row with a wrongly typed column fails the whole list.
Result<std::vector<IamUser>> IamStore::list_users() {
    auto lock = db_->lock();
    if (!lock) return fail(std::move(lock.error()));
    auto s = lock->prepare(
        iam_sql(detail::kUserColumns, " FROM users ORDER BY COALESCE(name, email, subject) COLLATE NOCASE"));
    if (!s) return fail(std::move(s.error()));
    std::vector<IamUser> out;
    for (;;) {
        auto row = s->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return out;
        auto user = detail::read_user(*s);
        if (!user) return fail(std::move(user.error()));
        out.push_back(std::move(*user));
    }
}

// An absent argument leaves its column alone. role_override has three states: absent keeps the
// override, present without a role clears it, present with a role sets it. An unknown id changes
// nothing and comes back as an empty optional.
Result<std::optional<IamUser>> IamStore::update_user(const std::string& id,
                                                     std::optional<RoleOverrideChange> role_override,
                                                     std::optional<bool> disabled) {
    {
        auto lock = db_->lock();
        if (!lock) return fail(std::move(lock.error()));
        if (role_override) {
            auto s = lock->prepare("UPDATE users SET role_override = ?2 WHERE id = ?1");
            if (!s) return fail(std::move(s.error()));
            s->bind(1, id);
            if (role_override->role)
                s->bind(2, role_override->role->as_str());
            else
                s->bind_null(2);
            if (auto r = s->run(); !r) return fail(std::move(r.error()));
        }
        if (disabled) {
            auto s = lock->prepare("UPDATE users SET disabled = ?2 WHERE id = ?1");
            if (!s) return fail(std::move(s.error()));
            s->bind(1, id).bind(2, std::int64_t{*disabled ? 1 : 0});
            if (auto r = s->run(); !r) return fail(std::move(r.error()));
            // Ending the sessions belongs to disabling alone; enabling a user again does not bring
            // them back.
            if (*disabled) {
                // Open sockets of the user's sessions look again from here on.
                credential_ended();
                // Without a master key their refresh tokens live in memory only;
                // they go with the sessions.
                if (auto r = forget_remembered_refresh(*lock, "SELECT id_hash FROM sessions WHERE user_id = ?1", id);
                    !r)
                    return fail(std::move(r.error()));
                // Comes after the remembered tokens are dropped, because that step finds them
                // through these rows.
                auto d = lock->prepare("DELETE FROM sessions WHERE user_id = ?1");
                if (!d) return fail(std::move(d.error()));
                d->bind(1, id);
                if (auto r = d->run(); !r) return fail(std::move(r.error()));
            }
        }
    }
    // Reads the row back, so the caller gets the stored state and not an echo of the arguments.
    auto lock = db_->lock();
    if (!lock) return fail(std::move(lock.error()));
    return detail::user_by_id(*lock, id);
}

// Matches a login to a user by subject, so a changed email or name updates the same row and its id
// stays. The search and the write share one hold of the connection, which keeps another caller in
// this process from adding the same subject in between through it.
Result<IamUser> IamStore::upsert_login_user(const std::string& subject, const std::optional<std::string>& email,
                                            const std::optional<std::string>& name, Role idp_role) {
    // The id of a new user is drawn before the connection is held: a holder
    // that leaves by an exception would shut every later caller out of it.
    std::string new_id = random_token(12);
    auto lock = db_->lock();
    if (!lock) return fail(std::move(lock.error()));
    const std::int64_t now = core::Instant::now().unix_millis();
    auto find = lock->prepare("SELECT id FROM users WHERE subject = ?1");
    if (!find) return fail(std::move(find.error()));
    find->bind(1, subject);
    auto row = find->step();
    if (!row) return fail(std::move(row.error()));
    std::string id;
    if (*row) {
        // An existing user keeps role_override, disabled and created_at. A login thus cannot undo
        // a block or an administrator's override, while an absent email or name overwrites the old
        // one with NULL.
        id = find->text(0);
        auto s =
            lock->prepare("UPDATE users SET email = ?2, name = ?3, idp_role = ?4, last_login_at = ?5 WHERE id = ?1");
        if (!s) return fail(std::move(s.error()));
        s->bind(1, id).bind(2, email).bind(3, name).bind(4, idp_role.as_str()).bind(5, now);
        if (auto r = s->run(); !r) return fail(std::move(r.error()));
    } else {
        id = std::move(new_id);
        // ?6 is used twice, so a new user's first login and creation carry the same time.
        auto s = lock->prepare(
            "INSERT INTO users (id, subject, email, name, idp_role, last_login_at, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
        if (!s) return fail(std::move(s.error()));
        s->bind(1, id).bind(2, subject).bind(3, email).bind(4, name).bind(5, idp_role.as_str()).bind(6, now);
        if (auto r = s->run(); !r) return fail(std::move(r.error()));
    }
    // Read within the same hold as the write; a missing row here is reported as an error.
    auto user = detail::user_by_id(*lock, id);
    if (!user) return fail(std::move(user.error()));
    if (!*user) return fail("user row vanished after it was written");
    return std::move(**user);
}

// Newest first, with revoked and expired tokens included.
Result<std::vector<ApiToken>> IamStore::list_tokens() {
    auto lock = db_->lock();
    if (!lock) return fail(std::move(lock.error()));
    auto s = lock->prepare(iam_sql(detail::kTokenColumns, " FROM tokens ORDER BY created_at DESC"));
    if (!s) return fail(std::move(s.error()));
    std::vector<ApiToken> out;
    for (;;) {
        auto row = s->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return out;
        auto token = read_token(*s);
        if (!token) return fail(std::move(token.error()));
        out.push_back(std::move(*token));
    }
}

// Makes a token and returns its plain text, which cannot be read back later: the row keeps the
// SHA-256 and a short prefix for recognition. A bad name or one already in use is reported as an
// error.
Result<CreatedToken> IamStore::create_token(std::string_view raw_name, Role role, const std::string& created_by,
                                            std::optional<std::int64_t> expires_at,
                                            const std::optional<std::string>& created_person,
                                            const std::optional<std::string>& created_account) {
    // Trimmed before the checks, so " ci " and "ci" are the same name and outer spaces do not
    // count towards the 64.
    const std::string name(core::trim_unicode(raw_name));
    if (!valid_token_name(name)) return fail("token name must be 1-64 characters without control characters");
    // Random values are drawn before the connection is taken, as in upsert_login_user.
    const std::string plain = std::string(kTokenPrefix) + random_token(32);
    const std::string id = random_token(9);
    // The first ten characters of the plain text, with kTokenPrefix counted among them.
    const std::string prefix = plain.substr(0, 10);

    auto lock = db_->lock();
    if (!lock) return fail(std::move(lock.error()));
    // Just unrevoked tokens block a name, so revoking one frees it. A token that has expired but
    // was not revoked still holds its name. The lock is kept from this check to the insert, so two
    // calls on this connection cannot both pass it.
    auto dup = lock->prepare("SELECT id FROM tokens WHERE name = ?1 AND revoked_at IS NULL");
    if (!dup) return fail(std::move(dup.error()));
    dup->bind(1, name);
    auto row = dup->step();
    if (!row) return fail(std::move(row.error()));
    if (*row) return fail("an active token named '" + name + "' already exists");

    auto ins = lock->prepare(
        "INSERT INTO tokens (id, name, prefix, hash, role, created_at, created_by, expires_at, created_person, "
        "created_account) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!ins) return fail(std::move(ins.error()));
    ins->bind(1, id)
        .bind(2, name)
        .bind(3, prefix)
        .bind(4, core::sha256_hex(plain))
        .bind(5, role.as_str())
        .bind(6, core::Instant::now().unix_millis())
        .bind(7, created_by)
        .bind(8, expires_at)
        .bind(9, created_person)
        .bind(10, created_account);
    if (auto r = ins->run(); !r) return fail(std::move(r.error()));
    // Read back through the usual reader, so the result has the same form as a listed token.
    auto token = token_where(*lock, " FROM tokens WHERE id = ?1", id);
    if (!token) return fail(std::move(token.error()));
    if (!*token) return fail("token row vanished after it was written");
    return CreatedToken{std::move(**token), plain};
}

// Takes the hash and not the plain token. Revoked and expired tokens are found too; the caller has
// to look at revoked_at and expires_at.
Result<std::optional<ApiToken>> IamStore::find_token_by_hash(const std::string& hash) {
    auto lock = db_->lock();
    if (!lock) return fail(std::move(lock.error()));
    return token_where(*lock, " FROM tokens WHERE hash = ?1", hash);
}

// Succeeds without a change when the id is unknown, as an UPDATE that matches no row is no error.
Result<void> IamStore::touch_token(const std::string& id, std::int64_t at) {
    auto lock = db_->lock();
    if (!lock) return fail(std::move(lock.error()));
    auto s = lock->prepare("UPDATE tokens SET last_used_at = ?2 WHERE id = ?1");
    if (!s) return fail(std::move(s.error()));
    s->bind(1, id).bind(2, at);
    return s->run();
}

// Can be repeated: the condition on revoked_at keeps the time of the first revocation. An unknown
// id gives an empty optional.
Result<std::optional<ApiToken>> IamStore::revoke_token(const std::string& id) {
    {
        auto lock = db_->lock();
        if (!lock) return fail(std::move(lock.error()));
        auto s = lock->prepare("UPDATE tokens SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL");
        if (!s) return fail(std::move(s.error()));
        s->bind(1, id).bind(2, core::Instant::now().unix_millis());
        if (auto r = s->run(); !r) return fail(std::move(r.error()));
        // Signalled for the call that really revoked the token; a repeat changes no row and stays
        // quiet.
        if (lock->changes() > 0) credential_ended();
    }
    auto lock = db_->lock();
    if (!lock) return fail(std::move(lock.error()));
    // Gives the token as it now stands, also when an earlier call had revoked it.
    return token_where(*lock, " FROM tokens WHERE id = ?1", id);
}

}  // namespace kelm::iam
