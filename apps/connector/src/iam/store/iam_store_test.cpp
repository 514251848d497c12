/*
 * Runs the identity store against a database on disk and pins down what its callers rely on for
 * tokens, users and sessions. A test usually writes through the store, reads back through it, and
 * goes to the tables with raw SQL where the store would hide what is kept or could not produce the
 * state wanted. Many results have two layers: the outer one tells whether the store worked, the
 * inner optional whether the row exists, so a test for a missing row expects success around none.
 * Secrets come back in plain form once, from the create calls, and every later lookup goes through
 * their SHA-256. Tests with several cases reuse one store, so each round must clean up or use
 * fresh names.
 */
#include "iam/store/iam_store.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/instant.hpp"
#include "iam/credential_generation.hpp"
#include "iam/store/store_test_support.hpp"
#include "secrets/master_key.hpp"

namespace kelm::iam {
namespace {

using testing::StoresFixture;

// Adds nothing of its own: store(), open(), stores_ and dir_ come from the shared fixture.
// GoogleTest builds a new fixture object for each test, so members set in one test do not carry
// over to the next.
class IamStoreTest : public StoresFixture {};

TEST_F(IamStoreTest, MintedTokenIsFoundOnlyByTheHashOfItsPlainText) {
    auto made = store().create_token("  ci bot  ", Role::Editor, "ana", std::nullopt);
    ASSERT_TRUE(made) << made.error().message;
    // The four characters of "klx_" and 43 more make 47.
    EXPECT_EQ(made->plain.size(), 47u);
    EXPECT_TRUE(made->plain.starts_with("klx_"));
    // The prefix kept for display is the fixed start and six more characters, so it shows only a
    // small part of the secret.
    EXPECT_EQ(made->info.prefix, made->plain.substr(0, 10));
    // The blanks around the name go before it is stored, while the one inside stays.
    EXPECT_EQ(made->info.name, "ci bot");
    EXPECT_EQ(made->info.id.size(), 12u);
    EXPECT_EQ(made->info.created_by, "ana");
    EXPECT_EQ(made->info.role, Role::Editor);

    auto found = store().find_token_by_hash(core::sha256_hex(made->plain));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, made->info.id);
    // One character more gives another hash. The lookup still succeeds and holds none, which keeps
    // an unknown token apart from a store failure.
    auto other = store().find_token_by_hash(core::sha256_hex(made->plain + "x"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);

    // The plain token is nowhere in the file.
    auto lock = store().db().lock().value();
    // Reads the column past the store, since no store call hands out the hash. One token was made,
    // so the first row is the right one.
    db::Statement s = lock.prepare("SELECT hash FROM tokens").value();
    ASSERT_TRUE(*s.step());
    EXPECT_EQ(s.text(0), core::sha256_hex(made->plain));
}

TEST_F(IamStoreTest, TokenNameRules) {
    const std::string name_message = "token name must be 1-64 characters without control characters";
    struct Case {
        std::string name;
        bool accepted;
    };
    // Each ä takes two bytes in UTF-8, so this name is 128 bytes but 64 characters. It passes only
    // if the limit counts characters, and one more letter, the 65th, tips it over.
    std::string umlauts;
    for (int i = 0; i < 64; ++i) umlauts += "\xC3\xA4";  // ä
    // The refused names cover both control ranges, tab and DEL in ASCII and U+0085 beyond it, and
    // names that are empty or blank. The last case is wrapped in U+00A0 and U+2003, spaces outside
    // ASCII.
    const Case cases[] = {
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {umlauts, true},
        {umlauts + "b", false},
        {"tab\there", false},
        {"del\x7F", false},
        {"c1\xC2\x85x", false},
        {"   ", false},
        {"", false},
        {"\xC2\xA0 nbsp-trimmed \xE2\x80\x83", true},
    };
    for (const auto& c : cases) {
        // Accepted names stay in the store as active tokens for the rest of the loop. A new
        // accepted case needs a name that differs after trimming, or it is refused as a duplicate.
        auto made = store().create_token(c.name, Role::Viewer, "ana", std::nullopt);
        EXPECT_EQ(made.has_value(), c.accepted) << c.name;
        if (!made) EXPECT_EQ(made.error().message, name_message);
    }
}

TEST_F(IamStoreTest, OnlyRevocationFreesANameAndRevokingTwiceKeepsTheFirstTime) {
    // One second in the past, so the token is expired from the moment it is made. An expired token
    // that was never revoked must still hold its name.
    const std::int64_t past = core::Instant::now().unix_millis() - 1000;
    auto first = store().create_token("agent", Role::Operator, "ana", past);  // already expired
    ASSERT_TRUE(first);
    // The name is compared after trimming: " agent " collides with "agent", and the message quotes
    // the trimmed form.
    auto again = store().create_token(" agent ", Role::Operator, "ana", std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "an active token named 'agent' already exists");

    auto revoked = store().revoke_token(first->info.id);
    ASSERT_TRUE(revoked && *revoked);
    ASSERT_TRUE((*revoked)->revoked_at);
    const auto when = *(*revoked)->revoked_at;
    // The second revocation succeeds too and returns the token with its first time, so repeating
    // the call does no harm and the recorded moment does not drift.
    auto twice = store().revoke_token(first->info.id);
    ASSERT_TRUE(twice && *twice);
    EXPECT_EQ((*twice)->revoked_at, when);
    auto unknown = store().revoke_token("nope");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);

    ASSERT_TRUE(store().create_token("agent", Role::Operator, "ana", std::nullopt));
    // The revoked token stays in the list beside the new one of the same name, which makes two.
    auto all = store().list_tokens();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
}

TEST_F(IamStoreTest, StoreFailureWhileCreatingIsNotARequestError) {
    // With the table gone, the statements of create_token fail inside the database although the
    // name and role are valid.
    ASSERT_EQ(exec(store().db(), "DROP TABLE tokens"), "");
    auto made = store().create_token("agent", Role::Viewer, "ana", std::nullopt);
    ASSERT_FALSE(made);
    // Status 0 is how a caller tells a broken store from a refused request, so a failing statement
    // must not be reported as a bad name or a duplicate.
    EXPECT_EQ(made.error().status, 0);
}

TEST_F(IamStoreTest, AHolderThatFailedByAnExceptionLeavesTheStoreServing) {
    ASSERT_TRUE(store().create_token("first", Role::Viewer, "ana", std::nullopt));
    // The delete runs under the connection's lock and is then cut short by an exception.
    // Afterwards the connection must be usable and must not keep the half-done work.
    fail_inside_a_holder(store().db(), "DELETE FROM tokens");
    auto made = store().create_token("second", Role::Viewer, "ana", std::nullopt);
    ASSERT_TRUE(made) << made.error().message;
    auto all = store().list_tokens();
    ASSERT_TRUE(all) << all.error().message;
    // Two means "first" survived and "second" was added. Had the delete been kept, the count would
    // be one.
    EXPECT_EQ(all->size(), 2u) << "the failed holder's delete was rolled back";
}

TEST_F(IamStoreTest, TouchRecordsTheGivenTime) {
    auto made = store().create_token("agent", Role::Viewer, "ana", std::nullopt);
    ASSERT_TRUE(made);
    // The time comes from the caller and not from the clock, so a small fixed number can be
    // compared exactly.
    ASSERT_TRUE(store().touch_token(made->info.id, 1234));
    auto found = store().find_token_by_hash(core::sha256_hex(made->plain));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->last_used_at, 1234);
}

TEST_F(IamStoreTest, TokenJsonHasNineMembersInKeyOrderAndNoHash) {
    auto made = store().create_token("agent", Role::Admin, "ana", std::nullopt);
    ASSERT_TRUE(made);
    const auto json = api_token_to_json(made->info);
    EXPECT_EQ(json.size(), 9u);
    EXPECT_FALSE(json.contains("hash"));
    // A token without an end still carries the member, as null. The json object here is const, and
    // operator[] on a const object needs the key to exist.
    EXPECT_TRUE(json["expires_at"].is_null());
    EXPECT_EQ(json["role"], "admin");
    // nlohmann::json keeps object keys sorted by default, so the first member is the smallest key
    // and not the first one written. A new member sorting before "created_at" would change this.
    EXPECT_EQ(json.begin().key(), "created_at");
}

TEST_F(IamStoreTest, SecondSignInKeepsIdentityAndAdministratorChoices) {
    auto first = store().upsert_login_user("sub-1", "a@x", "Ana", Role::Editor);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id.size(), 16u);
    // The outer optional says whether to touch the override at all, the inner one what to set. The
    // disabled flag is passed as none and keeps its value.
    ASSERT_TRUE(store().update_user(first->id, RoleOverrideChange{Role::Admin}, std::nullopt));
    // The subject alone ties this sign-in to the first. What the provider sends replaces the old
    // values, even when it sends no email, while the id, the creation time and the override stay.
    auto second = store().upsert_login_user("sub-1", std::nullopt, "Ana B", Role::Viewer);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(second->created_at, first->created_at);
    EXPECT_EQ(second->role_override, Role::Admin);
    EXPECT_FALSE(second->email);
    EXPECT_EQ(second->idp_role, Role::Viewer);
    // The provider now says viewer, but the override wins in the effective role.
    EXPECT_EQ(user_view(*second)["role"], "admin");

    // A change holding none clears the override, unlike passing no change. The user then falls
    // back to the provider's latest role, viewer from the second sign-in and not editor from the
    // first.
    auto cleared = store().update_user(first->id, RoleOverrideChange{std::nullopt}, std::nullopt);
    ASSERT_TRUE(cleared && *cleared);
    EXPECT_FALSE((*cleared)->role_override);
    EXPECT_EQ(user_view(**cleared)["role"], "viewer");
    auto unknown = store().update_user("nope", std::nullopt, true);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
}

TEST_F(IamStoreTest, UsersAreListedByNameThenEmailThenSubjectIgnoringCase) {
    ASSERT_TRUE(store().upsert_login_user("zed", std::nullopt, std::nullopt, Role::Viewer));
    ASSERT_TRUE(store().upsert_login_user("s2", "bob@x", std::nullopt, Role::Viewer));
    ASSERT_TRUE(store().upsert_login_user("s3", std::nullopt, "alice", Role::Viewer));
    ASSERT_TRUE(store().upsert_login_user("s4", std::nullopt, "Carl", Role::Viewer));
    auto users = store().list_users();
    ASSERT_TRUE(users);
    std::vector<std::string> subjects;
    for (const auto& u : *users) subjects.push_back(u.subject);
    // Each user sorts by the first value present: alice for s3, bob@x for s2, Carl for s4 and zed
    // for itself. A comparison by bytes would put Carl first, as capitals come before small
    // letters.
    EXPECT_EQ(subjects, (std::vector<std::string>{"s3", "s2", "s4", "zed"}));
}

TEST_F(IamStoreTest, DisablingEndsEverySessionAndEnablingRestoresNone) {
    auto user = store().upsert_login_user("sub", std::nullopt, "Ana", Role::Editor);
    ASSERT_TRUE(user);
    auto s1 = store().create_session(user->id, 60'000, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(s1);
    ASSERT_TRUE(store().create_session(user->id, 60'000, std::nullopt, std::nullopt, true));
    // Sets the disabled flag and ends the user's sessions in one call.
    ASSERT_TRUE(store().update_user(user->id, std::nullopt, true));
    auto gone = store().session_user(core::sha256_hex(s1->id));
    ASSERT_TRUE(gone);
    // session_user leaves the disabled flag to its caller, so none here shows that the row is gone
    // and not merely that the user is barred.
    EXPECT_FALSE(*gone);
    auto enabled = store().update_user(user->id, std::nullopt, false);
    ASSERT_TRUE(enabled && *enabled);
    EXPECT_FALSE((*enabled)->disabled);
    // Enabling changes the flag only. The user has to sign in again to get a session.
    EXPECT_FALSE(*store().session_user(core::sha256_hex(s1->id)));
}

TEST_F(IamStoreTest, SessionRoundTripAndRefreshKeepsOrClears) {
    auto user = store().upsert_login_user("sub", std::nullopt, "Ana", Role::Editor);
    ASSERT_TRUE(user);
    // The longest possible lifetime added to the current time would overflow a signed 64-bit
    // integer, so the end is capped at the largest value. The token expiry of 99 is long past, yet
    // it is read back as given, since judging expiry is left to the caller.
    auto made = store().create_session(user->id, std::numeric_limits<std::int64_t>::max(), 99, "rt-1", true);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->id.size(), 43u);
    EXPECT_EQ(made->csrf.size(), 32u);
    EXPECT_EQ(made->expires_at, std::numeric_limits<std::int64_t>::max());  // saturated
    const std::string hash = core::sha256_hex(made->id);

    auto read = store().session_user(hash);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->session.refresh_token, "rt-1");
    EXPECT_EQ((*read)->session.token_exp, 99);
    EXPECT_TRUE((*read)->session.mfa);
    EXPECT_EQ((*read)->user.id, user->id);

    // The two absent values mean different things: no refresh token keeps the old one, while no
    // token expiry clears it. The mfa flag is overwritten, and the role given lands in the user's
    // row as idp_role.
    ASSERT_TRUE(store().refresh_session(hash, user->id, std::nullopt, std::nullopt, false, Role::Admin));
    read = store().session_user(hash);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->session.refresh_token, "rt-1");
    EXPECT_FALSE((*read)->session.token_exp);
    EXPECT_FALSE((*read)->session.mfa);
    EXPECT_EQ((*read)->user.idp_role, Role::Admin);

    ASSERT_TRUE(store().delete_session(hash));
    EXPECT_FALSE(*store().session_user(hash));
}

// Without a master key the refresh token never reaches the file; with one it
// rests sealed.
TEST_F(IamStoreTest, RefreshTokenNeverRestsInTheClear) {
    // Reads the raw column, which session_user would open or fill from memory. The lock and the
    // statement end with the lambda, before the test calls the store again.
    auto stored = [this](const std::string& hash) {
        auto lock = store().db().lock().value();
        db::Statement s = lock.prepare("SELECT refresh_token FROM sessions WHERE id_hash = ?1").value();
        s.bind(1, hash);
        EXPECT_TRUE(*s.step());
        return s.opt_text(0);
    };
    auto user = store().upsert_login_user("sub", std::nullopt, "Ana", Role::Editor);
    ASSERT_TRUE(user);
    auto plain = store().create_session(user->id, 60'000, std::nullopt, "rt-memory", false);
    ASSERT_TRUE(plain);
    // The column is NULL, so the value that session_user returns next can only have come from
    // memory.
    EXPECT_FALSE(stored(core::sha256_hex(plain->id)));
    EXPECT_EQ((*store().session_user(core::sha256_hex(plain->id)))->session.refresh_token, "rt-memory");

    // A restart forgets it: the session then has no refresh token.
    auto key = secrets::MasterKey::from_secret("0123456789abcdef-master");
    ASSERT_TRUE(key);
    // Replaces the store with a new one over the same files, this time with a key. The user and
    // session rows survive, while the map of remembered tokens goes with the old store.
    open(std::make_shared<secrets::MasterKey>(*key));
    EXPECT_FALSE((*store().session_user(core::sha256_hex(plain->id)))->session.refresh_token);

    auto sealed = store().create_session(user->id, 60'000, std::nullopt, "rt-sealed", false);
    ASSERT_TRUE(sealed);
    const auto raw = stored(core::sha256_hex(sealed->id));
    ASSERT_TRUE(raw);
    // The "enc1:" start marks a sealed value. Together with the next check it shows that the
    // column does not hold the token as given and that it can still be opened.
    EXPECT_TRUE(raw->starts_with("enc1:"));
    EXPECT_EQ((*store().session_user(core::sha256_hex(sealed->id)))->session.refresh_token, "rt-sealed");

    // A value written unsealed before a key existed still reads.
    ASSERT_EQ(exec(store().db(), "UPDATE sessions SET refresh_token = 'legacy' WHERE id_hash = '" +
                                     core::sha256_hex(plain->id) + "'"),
              "");
    // The value lacks the "enc1:" mark and comes back unchanged, even though a key is loaded.
    EXPECT_EQ((*store().session_user(core::sha256_hex(plain->id)))->session.refresh_token, "legacy");
}

// Without a master key a disabled user's refresh tokens must not outlive the
// sessions they belonged to: the row is put back by hand to look for them.
TEST_F(IamStoreTest, DisablingForgetsTheRefreshTokensKeptInMemory) {
    auto user = store().upsert_login_user("sub", std::nullopt, "Ana", Role::Editor);
    ASSERT_TRUE(user);
    auto made = store().create_session(user->id, 60'000, std::nullopt, "rt-of-disabled", false);
    ASSERT_TRUE(made);
    const std::string hash = core::sha256_hex(made->id);
    // Without a key the copied refresh_token is NULL. Once the row is back, a token read from it
    // could only be one left in memory.
    ASSERT_EQ(exec(store().db(), "CREATE TABLE kept AS SELECT * FROM sessions"), "");
    ASSERT_TRUE(store().update_user(user->id, std::nullopt, true));
    ASSERT_TRUE(store().update_user(user->id, std::nullopt, false));
    ASSERT_EQ(exec(store().db(), "INSERT INTO sessions SELECT * FROM kept"), "");
    auto read = store().session_user(hash);
    ASSERT_TRUE(read && *read);
    EXPECT_FALSE((*read)->session.refresh_token);
}

// A refresh still waiting on the provider when its session ended (sign-out,
// the user disabled, the purge) comes back with a rotated token after the
// row went: that token must not stay in memory for a row put back later.
TEST_F(IamStoreTest, ARefreshThatOutlivesItsSessionLeavesNoTokenInMemory) {
    // Each case ends the session by another path, and each path must drop the remembered token by
    // itself.
    const struct {
        const char* name;
        std::function<void(IamStore&, const std::string& user_id, const std::string& hash)> end;
    } cases[] = {
        {"signed out", [](IamStore& s, const std::string&, const std::string& hash) {
             ASSERT_TRUE(s.delete_session(hash));
         }},
        {"user disabled", [](IamStore& s, const std::string& user_id, const std::string&) {
             ASSERT_TRUE(s.update_user(user_id, std::nullopt, true));
             ASSERT_TRUE(s.update_user(user_id, std::nullopt, false));
         }},
        {"purged", [](IamStore& s, const std::string&, const std::string&) {
             // The largest time puts every session's end at or before it, so the purge also takes
             // a session that has not run out yet.
             ASSERT_TRUE(s.purge_sessions(std::numeric_limits<std::int64_t>::max()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto user = store().upsert_login_user("sub", std::nullopt, "Ana", Role::Editor);
        ASSERT_TRUE(user);
        auto made = store().create_session(user->id, 60'000, std::nullopt, "rt-1", false);
        ASSERT_TRUE(made);
        const std::string hash = core::sha256_hex(made->id);
        // The copy from the previous case is still there, so it is dropped first. The new copy is
        // taken while the session row exists.
        ASSERT_EQ(exec(store().db(), "DROP TABLE IF EXISTS kept; CREATE TABLE kept AS SELECT * FROM sessions"), "");
        c.end(store(), user->id, hash);
        // Refreshing a session whose row is gone still succeeds, but it must neither bring the row
        // back nor remember "rt-late".
        ASSERT_TRUE(store().refresh_session(hash, user->id, std::nullopt, "rt-late", false, std::nullopt));
        ASSERT_EQ(exec(store().db(), "INSERT INTO sessions SELECT * FROM kept"), "");
        auto read = store().session_user(hash);
        ASSERT_TRUE(read && *read);
        // The message after << is evaluated only when the check fails, that is when a token is
        // present, so it never dereferences an empty optional.
        EXPECT_FALSE((*read)->session.refresh_token) << *(*read)->session.refresh_token;
        // Removes the row that was put back, so that the next case starts with no sessions and
        // copies just its own.
        ASSERT_TRUE(store().delete_session(hash));
    }
}

// Any client of auth.db can leave a value of another type in a column; the
// row then fails every read of it instead of reading as a converted value.
struct WrongTypeCase {
    // The assignment placed after SET in an UPDATE.
    std::string set;
    // The whole message expected. Its index is the column's place in the SELECT, counted from
    // zero.
    std::string error;
};

// A user's column of another type fails every read of the user and refuses
// its sessions; a session's column of another type refuses that session.
TEST_F(IamStoreTest, AUserOrSessionColumnOfAnotherTypeFailsItsReadsAndRefusesTheSession) {
    // The user indexes follow kUserColumns: id is 0, subject 1, and disabled 6. Reordering that
    // list changes these messages. SQLite lets such values in because a column's declared type is
    // only a preference: text that is not a number stays text, and a blob stays a blob.
    const struct {
        std::string table;
        WrongTypeCase wrong;
    } cases[] = {
        {"users", {"disabled = 'yes'", "Invalid column type Text at index: 6, name: disabled"}},
        {"users", {"disabled = 1.5", "Invalid column type Real at index: 6, name: disabled"}},
        {"users", {"subject = x'7375'", "Invalid column type Blob at index: 1, name: subject"}},
        {"users", {"idp_role = x'61646d696e'", "Invalid column type Blob at index: 4, name: idp_role"}},
        {"users", {"last_login_at = 'soon'", "Invalid column type Text at index: 7, name: last_login_at"}},
        {"users", {"created_at = 'today'", "Invalid column type Text at index: 8, name: created_at"}},
        {"sessions", {"expires_at = 'later'", "Invalid column type Text at index: 2, name: expires_at"}},
        {"sessions", {"token_exp = 'soon'", "Invalid column type Text at index: 3, name: token_exp"}},
        {"sessions", {"mfa = 'yes'", "Invalid column type Text at index: 5, name: mfa"}},
        {"sessions", {"csrf = x'6162'", "Invalid column type Blob at index: 1, name: csrf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table + ": " + c.wrong.set);
        auto user = store().upsert_login_user("sub", std::nullopt, "Ana", Role::Editor);
        ASSERT_TRUE(user);
        auto session = store().create_session(user->id, 60'000, std::nullopt, std::nullopt, false);
        ASSERT_TRUE(session);
        // There is no WHERE, so every row of the table is hit. At this point that is the one user
        // or the one session made above.
        ASSERT_EQ(exec(store().db(), "UPDATE " + c.table + " SET " + c.wrong.set), "");

        auto found = store().session_user(core::sha256_hex(session->id));
        // The read must fail, not report a missing session and not convert the value.
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message, c.wrong.error);
        // Only a broken user column shows in the calls below, since they read users and not
        // sessions.
        if (c.table == "users") {
            auto listed = store().list_users();
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().message, c.wrong.error);
            // With neither change given there is nothing to set, yet the user is still read back
            // for the result, and that read meets the bad column.
            auto reread = store().update_user(user->id, std::nullopt, std::nullopt);
            ASSERT_FALSE(reread);
            EXPECT_EQ(reread.error().message, c.wrong.error);
        }

        // Without this the next sign-in would find the damaged row under the same subject "sub".
        ASSERT_EQ(exec(store().db(), "DELETE FROM sessions; DELETE FROM users"), "");
    }
}

TEST_F(IamStoreTest, ATokenColumnOfAnotherTypeFailsItsReadsAndRefusesTheToken) {
    // The indexes follow kTokenColumns, where created_person was added behind the older columns
    // and has index 9. The time 2.5 has a fraction on purpose: SQLite would store 2.0 in an
    // INTEGER column as the integer 2, and the read would pass.
    const WrongTypeCase cases[] = {
        {"expires_at = 'never'", "Invalid column type Text at index: 6, name: expires_at"},
        {"revoked_at = 'yes'", "Invalid column type Text at index: 8, name: revoked_at"},
        {"last_used_at = 'recently'", "Invalid column type Text at index: 7, name: last_used_at"},
        {"created_at = 2.5", "Invalid column type Real at index: 4, name: created_at"},
        {"role = x'61646d696e'", "Invalid column type Blob at index: 3, name: role"},
        {"created_by = x'616e61'", "Invalid column type Blob at index: 5, name: created_by"},
        {"created_person = x'616e61'", "Invalid column type Blob at index: 9, name: created_person"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        auto made = store().create_token("bot", Role::Viewer, "ana", std::nullopt);
        ASSERT_TRUE(made);
        ASSERT_EQ(exec(store().db(), "UPDATE tokens SET " + c.set + " WHERE id = '" + made->info.id + "'"), "");

        auto found = store().find_token_by_hash(core::sha256_hex(made->plain));
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message, c.error);
        // One bad row fails the whole list; it is not skipped.
        auto listed = store().list_tokens();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().message, c.error);

        // Also frees the name "bot", which the next case needs again.
        ASSERT_EQ(exec(store().db(), "DELETE FROM tokens"), "");
    }
}

TEST_F(IamStoreTest, PurgeEndsSessionsAtOrBeforeNow) {
    auto user = store().upsert_login_user("sub", std::nullopt, "Ana", Role::Editor);
    ASSERT_TRUE(user);
    // A lifetime of zero puts the end at the moment of creation, so this session can be purged
    // without waiting.
    auto ended = store().create_session(user->id, 0, std::nullopt, "rt", false);
    auto live = store().create_session(user->id, 3'600'000, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(ended && live);
    // Passes exactly the session's own end, which tests the boundary: an end equal to `now` counts
    // as over. The other session ends about an hour later and stays.
    auto removed = store().purge_sessions(ended->expires_at);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 1);
    EXPECT_FALSE(*store().session_user(core::sha256_hex(ended->id)));
    EXPECT_TRUE(*store().session_user(core::sha256_hex(live->id)));
}

// Sockets opened before look at their caller again only when the count
// moved, so every write that ends a credential must move it.
TEST_F(IamStoreTest, EveryWriteThatEndsACredentialMovesTheGeneration) {
    auto user = store().upsert_login_user("sub", std::nullopt, "Ana", Role::Editor);
    ASSERT_TRUE(user);
    auto token = store().create_token("bot", Role::Editor, "ana", std::nullopt);
    auto signed_out = store().create_session(user->id, 60'000, std::nullopt, std::nullopt, false);
    auto ended = store().create_session(user->id, 0, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(token && signed_out && ended);
    // The order matters, because the cases share one user. Deleting and purging need their
    // sessions alive, and disabling the user would end both, so it comes last. By then the user
    // has no session left, and the count must move all the same.
    const struct {
        const char* what;
        std::function<bool()> write;
    } cases[] = {
        {"a token revoked", [&] { return store().revoke_token(token->info.id).has_value(); }},
        {"a session deleted", [&] { return store().delete_session(core::sha256_hex(signed_out->id)).has_value(); }},
        {"ended sessions purged", [&] { return store().purge_sessions(ended->expires_at).value_or(0) == 1; }},
        {"a user disabled", [&] { return store().update_user(user->id, std::nullopt, true).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Read anew before each write, so that a move made by an earlier case cannot pass for this
        // one. The check asks only that the count grows, not by how much.
        const std::uint64_t before = credential_generation();
        ASSERT_TRUE(c.write());
        EXPECT_GT(credential_generation(), before);
    }
}

// A token file written before tokens kept the person behind their creator
// gains the column; its tokens read as before, without a person.
TEST_F(IamStoreTest, AnEarlierTokenFileGainsThePersonColumnAndKeepsItsTokens) {
    // Lets go of the open stores first, so that the file is not removed and replaced under a live
    // connection.
    stores_ = {};
    std::filesystem::remove(dir_ / "auth.db");
    {
        // Builds the older table by hand, with ten columns and neither created_person nor
        // created_account. The inner block closes this connection before the stores open the same
        // file.
        auto old = db::Connection::open((dir_ / "auth.db").string(),
                                        "CREATE TABLE tokens (id TEXT PRIMARY KEY, name TEXT NOT NULL, prefix TEXT "
                                        "NOT NULL, hash TEXT NOT NULL UNIQUE, role TEXT NOT NULL, created_at INTEGER "
                                        "NOT NULL, created_by TEXT NOT NULL, expires_at INTEGER, last_used_at "
                                        "INTEGER, revoked_at INTEGER);"
                                        "INSERT INTO tokens VALUES ('t1', 'ci', 'klx_abcdef', 'h', 'admin', 1, "
                                        "'ana', NULL, NULL, NULL);");
        ASSERT_TRUE(old) << old.error().chain();
    }
    // Opening is what adds the missing columns; the row already there has no value in them.
    open(nullptr);
    auto listed = store().list_tokens();
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().created_by, "ana");
    EXPECT_EQ(listed->front().created_person, std::nullopt);
    EXPECT_EQ(listed->front().created_account, std::nullopt);

    // Here a token named "ci" is the creator, while "ana" and "u-ana" are the person and the
    // account behind it. This shows that the upgraded table can also be written with the new
    // columns.
    auto made = store().create_token("next", Role::Viewer, "ci", std::nullopt, "ana", "u-ana");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->info.created_by, "ci");
    EXPECT_EQ(made->info.created_person, "ana");
    EXPECT_EQ(made->info.created_account, "u-ana");
}

TEST_F(IamStoreTest, AFileThatIsNotADatabaseFailsWithTheStartUpMessage) {
    stores_ = {};
    std::filesystem::remove(dir_ / "audit.db");
    // A directory in the file's place cannot be opened as a database, whatever rights the test
    // runs with.
    std::filesystem::create_directory(dir_ / "audit.db");
    auto opened = open_identity_stores(dir_, nullptr);
    ASSERT_FALSE(opened);
    // The message is the same for both databases; the first cause names the path that failed.
    EXPECT_EQ(opened.error().message, "cannot open the identity stores (auth.db / audit.db)");
    ASSERT_FALSE(opened.error().causes.empty());
    EXPECT_EQ(opened.error().causes.front(), "cannot open " + (dir_ / "audit.db").string());
}

}  // namespace
}  // namespace kelm::iam
