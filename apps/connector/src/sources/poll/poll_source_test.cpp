/*
 * Puts whole flow nodes through `check_poll_source` and compares what comes back. The first two
 * tests are tables run through `poll_outcome`, which turns a result into one text: the first
 * varies the match over fixed settings, the second pins which fault is named when a settings
 * object has several. The last test opens the returned spec and looks at its fields. Nodes come
 * from `source_node`, whose id is `n7`, so expected labels carry that id. Settings objects start
 * valid and are altered by a JSON merge patch, in which a null deletes the key.
 */
#include "sources/poll/poll_source.hpp"

#include <gtest/gtest.h>

#include "sources/poll/poll_test_support.hpp"

namespace kelm::sources::poll {
namespace {

using nlohmann::json;
using test_support::imap_object;
using test_support::sftp_object;
using test_support::source_node;

// Folds the three possible results into one text: the error's message, "polling" for a filled
// optional, "not polling" for an empty one. The failed result has to be ruled out first, since
// `*r` may be read only when there is a value.
std::string poll_outcome(const json& settings, std::string_view match) {
    auto r = check_poll_source(source_node(settings), match);
    if (!r) return r.error().message;
    return *r ? "polling" : "not polling";
}

TEST(PollSourceCheck, RecognisesPollingMatches) {
    // Begins with the quote that closes the id, so a case writes the opening words, the id and
    // then this tail. An empty id thus reads `sftp id ''`.
    const std::string sftp_id =
        "' must be 1-64 characters of letters, digits, '-', '_' or '.' (match `sftp:{id}`; no "
        "wildcard)";
    const std::string imap_id =
        "' must be 1-64 characters of letters, digits, '-', '_' or '.' (match `imap:{id}`; no "
        "wildcard)";
    // Valid objects for both kinds are present in every case, so the outcome depends on the match
    // alone and no settings fault can hide a wrong reading of the id.
    const json both{{"sftp", sftp_object()}, {"imap", imap_object()}};
    struct Case {
        std::string match;
        std::string outcome;
    };
    // The prefix must open the match, in lower case and with its colon: `sftp`, `SFTP:x` and
    // `opcua:sftp:x` are left to other source kinds without an error. Once the prefix fits, a bad
    // id is an error rather than "not polling". The id is the whole rest, so `sftp:a:b` is refused
    // for the id `a:b`, not read as `a`. The pair of 64 and 65 characters pins the length limit on
    // both sides.
    const Case cases[] = {
        {"*", "not polling"},
        {"", "not polling"},
        {"sftp", "not polling"},
        {"imap", "not polling"},
        {"SFTP:x", "not polling"},
        {"opcua:sftp:x", "not polling"},
        {"schedule:nightly", "not polling"},
        {"sftp:a.b_c-1", "polling"},
        {"imap:box", "polling"},
        {"sftp:" + std::string(64, 'x'), "polling"},
        {"sftp:" + std::string(65, 'x'), "sftp id '" + std::string(65, 'x') + sftp_id},
        {"sftp:", "sftp id '" + sftp_id},
        {"sftp:*", "sftp id '*" + sftp_id},
        {"sftp:a:b", "sftp id 'a:b" + sftp_id},
        {"imap:in box", "imap id 'in box" + imap_id},
        {"imap:", "imap id '" + imap_id},
    };
    for (const auto& c : cases) EXPECT_EQ(poll_outcome(both, c.match), c.outcome) << c.match;
}

TEST(PollSourceCheck, RefusalsInCheckOrder) {
    const std::string S = "sftp source 'n7'";
    const std::string I = "imap source 'n7'";
    const std::string needs_sftp = S + ": needs an `sftp` object ({host, username, host_key, dir, format, …})";
    const std::string needs_imap = I + ": needs an `imap` object ({host, username, password, …})";
    // `settings` is the node's whole settings object, with the `sftp` or `imap` object inside it,
    // and not a patch; a null written directly here, as in "sftp as null", therefore stays a null.
    struct Case {
        const char* what;
        std::string match;
        json settings;
        std::string outcome;
    };
    // The order pinned here is: id, presence of the object, unknown keys, reading into the struct,
    // timing, then the settings' own rules. Cases with two faults prove a step. In "unknown before
    // missing" the patch deletes `dir` and adds `folder`, and `folder` is named; in "reading
    // before timing" `dir` is gone and the interval is 4, and `dir` is named. The two long "every
    // key is known" cases must grow with the settings structs, or a new key is not covered.
    const Case cases[] = {
        // The settings object
        {"no sftp object", "sftp:in", {{"imap", imap_object()}}, needs_sftp},
        {"sftp as a text", "sftp:in", {{"sftp", "files.example.com"}}, needs_sftp},
        {"sftp as null", "sftp:in", {{"sftp", nullptr}}, needs_sftp},
        {"no imap object", "imap:box", {{"sftp", sftp_object()}}, needs_imap},
        {"imap as a text", "imap:box", {{"imap", "mail"}}, needs_imap},
        {"id before object", "imap:b x", json::object(),
         "imap id 'b x' must be 1-64 characters of letters, digits, '-', '_' or '.' (match `imap:{id}`; no wildcard)"},

        // Unknown keys, first in byte order
        {"Dir beside dir", "sftp:in", {{"sftp", sftp_object({{"Dir", "/x"}})}}, S + ": unknown sftp setting 'Dir'"},
        {"first unknown by byte order",
         "sftp:in",
         {{"sftp", sftp_object({{"zeta", 1}, {"alpha", 1}})}},
         S + ": unknown sftp setting 'alpha'"},
        {"an sftp key in imap",
         "imap:box",
         {{"imap", imap_object({{"dir", "/x"}})}},
         I + ": unknown imap setting 'dir'"},
        {"an imap key in sftp",
         "sftp:in",
         {{"sftp", sftp_object({{"mailbox", "INBOX"}})}},
         S + ": unknown sftp setting 'mailbox'"},
        {"unknown before missing",
         "sftp:in",
         {{"sftp", sftp_object({{"dir", nullptr}, {"folder", "/x"}})}},
         S + ": unknown sftp setting 'folder'"},
        {"every sftp key is known",
         "sftp:in",
         {{"sftp", sftp_object({{"port", 22},
                                {"private_key", "${secret:key}"},
                                {"passphrase", "${secret:pp}"},
                                {"timeout_secs", 10},
                                {"use_mock", false},
                                {"mock_service", "m"},
                                {"pattern", "*.csv"},
                                {"csv", json::object()},
                                {"json", json::object()},
                                {"xml", json::object()},
                                {"fixed", json::array()},
                                {"after", "keep"},
                                {"archive_dir", "/a"},
                                {"error_dir", "/e"},
                                {"min_age_secs", 5},
                                {"max_files", 1},
                                {"max_file_bytes", 1},
                                {"max_records", 1},
                                {"cron", "@daily"},
                                {"timezone", "UTC"}})}},
         "polling"},
        {"mock is known too", "sftp:in", {{"sftp", sftp_object({{"mock", false}})}}, "polling"},
        {"every imap key is known",
         "imap:box",
         {{"imap", imap_object({{"port", 993},
                                {"security", "tls"},
                                {"mailbox", "INBOX"},
                                {"search", "UNSEEN"},
                                {"mark_seen", true},
                                {"max_messages", 5},
                                {"max_message_bytes", 100},
                                {"attachments", "content"},
                                {"timeout_secs", 10},
                                {"interval_secs", 300}})}},
         "polling"},

        // Reading
        {"missing dir", "sftp:in", {{"sftp", sftp_object({{"dir", nullptr}})}}, S + ": missing field `dir`"},
        {"missing password",
         "imap:box",
         {{"imap", imap_object({{"password", nullptr}})}},
         I + ": missing field `password`"},
        {"fixed column without start",
         "sftp:in",
         {{"sftp", sftp_object({{"format", "fixed"}, {"fixed", {{{"name", "a"}, {"length", 1}}}}})}},
         S + ": fixed[0]: missing field `start`"},
        {"text port",
         "imap:box",
         {{"imap", imap_object({{"port", "993"}})}},
         I + ": port: invalid type: string \"993\", expected u16"},
        {"reading before timing",
         "sftp:in",
         {{"sftp", sftp_object({{"dir", nullptr}, {"interval_secs", 4}})}},
         S + ": missing field `dir`"},

        // Timing, then the settings
        {"interval too short",
         "sftp:in",
         {{"sftp", sftp_object({{"interval_secs", 4}})}},
         S + ": `interval_secs` must be between 5 and 86400"},
        {"timing before settings",
         "imap:box",
         {{"imap", imap_object({{"interval_secs", "60"}, {"security", "ssl"}})}},
         I + ": `interval_secs` must be a whole number of seconds"},
        {"sftp settings",
         "sftp:in",
         {{"sftp", sftp_object({{"format", "txt"}})}},
         S + ": format must be csv, json, ndjson, xml, lines, fixed or raw, got 'txt'"},
        {"imap settings",
         "imap:box",
         {{"imap", imap_object({{"security", "starttls"}})}},
         I + ": security \"starttls\" is not supported: use \"tls\" (port 993)"},
    };
    // Prints the case's own words on failure, because many cases share the same match.
    for (const auto& c : cases) EXPECT_EQ(poll_outcome(c.settings, c.match), c.outcome) << c.what;
}

// The tables above see only messages, so this test covers what a successful check hands on: node
// id, source id, the right variant alternative and the timing.
TEST(PollSourceCheck, SpecCarriesTheReadSettings) {
    auto sftp = check_poll_source(source_node({{"sftp", sftp_object({{"interval_secs", 300}})}}), "sftp:orders-in");
    // Two ways to fail need two texts: `error()` may be read only on a failed result, while an
    // empty optional carries no message at all. The assert must also stop the test here, as
    // `**sftp` below needs both layers filled.
    ASSERT_TRUE(sftp && *sftp) << (sftp ? "not polling" : sftp.error().message);
    const PollSourceSpec& s = **sftp;
    EXPECT_EQ(s.kind(), PollKind::sftp);
    EXPECT_EQ(s.node_id, "n7");
    EXPECT_EQ(s.source_id, "orders-in");
    const auto& settings = std::get<SftpSource>(s.settings);
    // The id from the match is kept twice, in the spec and in the settings struct, and both must
    // agree.
    EXPECT_EQ(settings.id, "orders-in");
    EXPECT_EQ(settings.dir, "/outbox");
    EXPECT_EQ(settings.conn.host, "files.example.com");
    EXPECT_EQ(s.timing, (PollTiming{.interval_secs = 300, .cron = std::nullopt}));

    // The blanks around the cron text are there on purpose: the spec must carry the trimmed `0 6 *
    // * *`, which the last line compares together with the zone.
    auto imap = check_poll_source(
        source_node({{"imap", imap_object({{"cron", " 0 6 * * * "}, {"timezone", "Asia/Jakarta"}})}}), "imap:box");
    ASSERT_TRUE(imap && *imap) << (imap ? "not polling" : imap.error().message);
    EXPECT_EQ((*imap)->kind(), PollKind::imap);
    EXPECT_EQ(std::get<ImapSource>((*imap)->settings).id, "box");
    EXPECT_EQ((*imap)->timing.cron, (CronTiming{"0 6 * * *", "Asia/Jakarta"}));
}

}  // namespace
}  // namespace kelm::sources::poll
