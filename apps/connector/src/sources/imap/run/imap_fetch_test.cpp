// The fetch step against a scripted server on a socket pair: the order of
// commands it sends, the size check before any message text, the byte cap
// on what it reads, and the protocol pieces it parses.
#include "sources/imap/run/imap_fetch.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sources/imap/run/imap_source.hpp"

namespace kelm::pipeline::imap_source {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Socket = asio::local::stream_protocol::socket;

// Answers each command by the first rule whose text it contains; the
// answer's "TAG" is replaced by the command's tag. Keeps every command.
struct ScriptedServer {
    // Searched in order with the first match winning, so a rule with a short text such as "UID
    // SEARCH" has to stand after any longer one it would also match. Replies are written in full,
    // with their own line ends.
    std::vector<std::pair<std::string, std::string>> rules;
    // Without their tags, in the order they arrived, so a test can compare the whole list with the
    // one it expects.
    std::vector<std::string> commands;

    // Runs until the client closes its end: the read or write then throws a system_error, which is
    // swallowed here as the normal end. The coroutine's return leaves the io_context without work.
    asio::awaitable<void> serve(Socket& socket) {
        asio::streambuf buffer;
        try {
            for (;;) {
                const auto n = co_await asio::async_read_until(socket, buffer, "\r\n", asio::use_awaitable);
                // async_read_until counts the "\r\n" in n but may have read past it. The line is
                // cut at n - 2 and only n bytes are consumed, so anything after it stays for the
                // next turn.
                std::string line(static_cast<const char*>(buffer.data().data()), n - 2);
                buffer.consume(n);
                const std::string tag = line.substr(0, line.find(' '));
                // Relies on a space after the tag: "A1 UID SEARCH ALL" gives the tag "A1" and the
                // command "UID SEARCH ALL".
                const std::string command = line.substr(tag.size() + 1);
                commands.push_back(command);
                // A command that no rule matches simply succeeds, without data. Tests lean on this
                // for the flag commands and for SELECT where its reply does not matter.
                std::string answer = tag + " OK done\r\n";
                for (const auto& [match, reply] : rules)
                    if (command.find(match) != std::string::npos) {
                        answer = reply;
                        // Each pass searches from the start again, so every "TAG" is replaced,
                        // also in message text. A scripted body must therefore not contain those
                        // letters: replacing them could change its length against the announced
                        // literal.
                        for (auto at = answer.find("TAG"); at != std::string::npos; at = answer.find("TAG"))
                            answer.replace(at, 3, tag);
                        break;
                    }
                co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
            }
        } catch (const boost::system::system_error&) {
        }
    }
};

// What one run leaves behind, held by value so that it outlives the sockets and the io_context of
// run_fetch.
struct Fetched {
    Result<void> result = Result<void>{};
    ImapPollReport report;
    std::vector<json> records;
};

// Runs client and server as two coroutines on one io_context, over a connected socket pair, and
// returns once both have ended. The call blocks until then, so the references it takes only need
// to live as long as the call.
Fetched run_fetch(ScriptedServer& server, const ImapSource& source, conn_ledger::ConnLedger& ledger,
                  std::size_t max_search_uids = kMaxSearchUids) {
    asio::io_context io;
    Socket ours(io);
    Socket theirs(io);
    asio::local::connect_pair(ours, theirs);
    Fetched out;
    // One thread of its own for work handed to the blocking executor, apart from the thread that
    // runs the io_context.
    asio::thread_pool blocking(1);
    ImapFetchDeps deps;
    deps.ledger = &ledger;
    deps.blocking = blocking.get_executor();
    // Stands in for the pipeline: keeps the record and reports one item done, which is where
    // items_done in the report gets its count from. It captures out by reference, which holds
    // because io.run() returns before out does.
    deps.deliver = [&](json record) -> asio::awaitable<Result<ImapDelivery>> {
        out.records.push_back(std::move(record));
        ImapDelivery tally;
        tally.done = 1;
        co_return tally;
    };
    asio::co_spawn(io, server.serve(theirs), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The limit on UIDs goes to the client, not to the source, so a test can lower it
            // without touching the source's settings.
            ImapClient<Socket> client(ours, max_search_uids);
            out.result = co_await fetch_new(client, source, "INBOX", deps, out.report);
            // Ends the server's pending read. Without it serve would wait for another command and
            // io.run() would not return.
            ours.close();
        },
        asio::detached);
    io.run();
    return out;
}

// The id "ap" is the one the ledger checks and the expected records use. The other settings keep
// their defaults, which search for UNSEEN and set the \Seen flag after a message is settled.
ImapSource limited(std::uint64_t max_bytes) {
    ImapSource s;
    s.id = "ap";
    s.max_message_bytes = max_bytes;
    return s;
}

// Four bytes of header, two line ends of two bytes each and two bytes of text: 4 + 2 + 2 + 2 = 10.
// The replies announce it as {10}, so a change here has to change those numbers too.
const std::string kTenBytes = "A: b\r\n\r\nxy";

// "* SEARCH 1 1500000 1499999 ... 3 2" and its completion: some 10 MiB on
// one line, with the two lowest UIDs at its two ends.
std::string long_search_reply(std::string_view search = "* SEARCH") {
    // UID 1 comes first and 2 last, so a reader that gives up partway through the line cannot find
    // both of the lowest UIDs.
    std::string out = std::string(search) + " 1";
    // The numbers with their spaces take about 10.9 million bytes, so this one reservation of 11
    // MiB (about 11.5 million) holds them all without growing.
    out.reserve(11 * 1024 * 1024);
    char digits[16];
    for (std::uint32_t uid = 1'500'000; uid >= 2; --uid) {
        out += ' ';
        // to_chars writes no terminating zero; its ptr marks the end of the digits, and append
        // takes exactly that range.
        out.append(digits, std::to_chars(digits, digits + sizeof digits, uid).ptr);
    }
    return out + "\r\nTAG OK done\r\n";
}

// What a poll sends when UID 5 is over the size limit and UID 42 is not.
const std::vector<std::string> kOversizedThenDelivered{
    "SELECT \"INBOX\"",
    "UID SEARCH UNSEEN",
    "UID FETCH 5 (UID RFC822.SIZE)",
    "UID STORE 5 +FLAGS (\\Seen)",
    "UID FETCH 42 (UID RFC822.SIZE)",
    "UID FETCH 42 (UID FLAGS BODY.PEEK[])",
    "UID STORE 42 +FLAGS (\\Seen)",
};

// What that poll leaves: UID 42 delivered and both UIDs in the ledger.
void expect_oversized_then_delivered(const Fetched& got, const ScriptedServer& server,
                                     conn_ledger::ConnLedger& ledger) {
    // Compares the order as well as the content: each size is asked before any text, and no body
    // fetch for UID 5 appears.
    EXPECT_EQ(server.commands, kOversizedThenDelivered);
    // A failed ASSERT leaves only this helper, not the test that called it. It guards the index on
    // the next line.
    ASSERT_EQ(got.records.size(), 1u);
    // The key joins mailbox, UIDVALIDITY and UID, so the same UID under another UIDVALIDITY gives
    // another key.
    EXPECT_EQ(got.records[0]["_imap"],
              (json{{"id", "ap"}, {"mailbox", "INBOX"}, {"uid", 42}, {"uidvalidity", 7}, {"key", "INBOX|7|42"}}));
    EXPECT_EQ(got.report.notes, (std::vector<std::string>{"UID 5: 11 bytes, more than max_message_bytes (10); skipped",
                                                          "UID 42: delivered"}));
    // The skipped message is recorded too, so a later poll that finds it again does not have to
    // judge it anew.
    EXPECT_TRUE(ledger.imap_seen("ap", "INBOX", 7, 5));
    EXPECT_TRUE(ledger.imap_seen("ap", "INBOX", 7, 42));
}

// The search reply names 42 twice and out of order, yet the commands go from 5 to 42, once each.
// Size 11 is over the limit of 10 and is skipped, while size 10 is exactly at it and delivered:
// the limit itself is still allowed.
TEST(ImapFetch, AnOversizedMailIsSettledFromItsSizeAloneAndTheRestDelivered) {
    auto ledger = conn_ledger::ConnLedger::in_memory();
    ASSERT_TRUE(ledger);
    ScriptedServer server;
    server.rules = {
        {"SELECT", "* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nTAG OK [READ-WRITE] done\r\n"},
        {"UID SEARCH UNSEEN", "* SEARCH 42 5 42\r\nTAG OK done\r\n"},
        {"UID FETCH 5 (UID RFC822.SIZE)", "* 1 FETCH (UID 5 RFC822.SIZE 11)\r\nTAG OK done\r\n"},
        {"UID FETCH 42 (UID RFC822.SIZE)", "* 2 FETCH (UID 42 RFC822.SIZE 10)\r\nTAG OK done\r\n"},
        {"UID FETCH 42 (UID FLAGS BODY.PEEK[])",
         "* 2 FETCH (UID 42 FLAGS () BODY[] {10}\r\n" + kTenBytes + ")\r\nTAG OK done\r\n"},
    };
    const auto got = run_fetch(server, limited(10), **ledger);
    ASSERT_TRUE(got.result) << got.result.error().message;
    expect_oversized_then_delivered(got, server, **ledger);
    // The duplicate 42 in the search reply is not counted, so two messages are seen and not three.
    EXPECT_EQ(got.report.items_seen, 2u);
    // A skipped message counts as failed, though the poll as a whole succeeds.
    EXPECT_EQ(got.report.items_failed, 1u);
    EXPECT_EQ(got.report.items_done, 1u);
}

TEST(ImapFetch, AMailOfEmptyPartsPastTheBoundIsSettledUnparsedAndTheRestDelivered) {
    auto ledger = conn_ledger::ConnLedger::in_memory();
    ASSERT_TRUE(ledger);
    std::string flood = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    // The loop includes the bound itself, so the mail has one delimiter more than
    // kMaxMailStructure, each opening a part with neither headers nor text.
    for (std::size_t i = 0; i <= kMaxMailStructure; ++i) flood += "--b\r\n\r\n";
    ScriptedServer server;
    // In the format string of the body reply, the outer doubled braces print as single ones and
    // the inner pair takes the size, which gives a literal marker such as {700}.
    server.rules = {
        {"SELECT", "* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\nTAG OK [READ-WRITE] done\r\n"},
        {"UID SEARCH UNSEEN", "* SEARCH 1 42\r\nTAG OK done\r\n"},
        {"UID FETCH 1 (UID RFC822.SIZE)",
         fmt::format("* 1 FETCH (UID 1 RFC822.SIZE {})\r\nTAG OK done\r\n", flood.size())},
        {"UID FETCH 1 (UID FLAGS BODY.PEEK[])",
         fmt::format("* 1 FETCH (UID 1 FLAGS () BODY[] {{{}}}\r\n{})\r\nTAG OK done\r\n", flood.size(), flood)},
        {"UID FETCH 42 (UID RFC822.SIZE)", "* 2 FETCH (UID 42 RFC822.SIZE 10)\r\nTAG OK done\r\n"},
        {"UID FETCH 42 (UID FLAGS BODY.PEEK[])",
         "* 2 FETCH (UID 42 FLAGS () BODY[] {10}\r\n" + kTenBytes + ")\r\nTAG OK done\r\n"},
    };
    // The limit equals the flood's own size, so the size check lets it through and only the bound
    // on its structure can refuse it.
    const auto got = run_fetch(server, limited(flood.size()), **ledger);
    ASSERT_TRUE(got.result) << got.result.error().message;
    ASSERT_EQ(got.records.size(), 1u);
    // UID 1 comes before 42 in the poll, so this record shows that the refused mail did not stop
    // the ones after it.
    EXPECT_EQ(got.records[0]["_imap"]["uid"], 42);
    EXPECT_EQ(got.report.notes,
              (std::vector<std::string>{
                  fmt::format("UID 1: more than {} parts, header fields and addresses; skipped", kMaxMailStructure),
                  "UID 42: delivered"}));
    EXPECT_EQ(got.report.items_failed, 1u);
    EXPECT_TRUE((**ledger).imap_seen("ap", "INBOX", 7, 1));
    EXPECT_TRUE((**ledger).imap_seen("ap", "INBOX", 7, 42));
}

TEST(ImapFetch, ServersAnsweringInAnyCaseGiveTheSameRecord) {
    // The protocol words of each reply, as one server dialect writes them.
    struct Dialect {
        std::string ok;
        std::string search;
        std::string uidvalidity;
        std::string fetch;
        std::string uid;
        std::string size;
        std::string body;
    };
    const std::vector<Dialect> dialects{
        {"OK", "SEARCH", "UIDVALIDITY", "FETCH", "UID", "RFC822.SIZE", "BODY[]"},
        {"ok", "search", "uidvalidity", "fetch", "uid", "rfc822.size", "body[]"},
        {"Ok", "Search", "UidValidity", "Fetch", "Uid", "Rfc822.Size", "Body[]"},
    };
    // Each dialect gets a new ledger. With a shared one UID 42 would already be recorded after the
    // first round and no longer count as new.
    for (const auto& d : dialects) {
        SCOPED_TRACE(d.ok);
        auto ledger = conn_ledger::ConnLedger::in_memory();
        ASSERT_TRUE(ledger);
        const std::string done = "TAG " + d.ok + " done\r\n";
        ScriptedServer server;
        // Only the server's words change their case; the rules match the client's commands, which
        // stay the same for all dialects. The UID STORE rule answers for both messages with a line
        // about UID 42, and the outcome is the same.
        server.rules = {
            {"SELECT", "* 2 EXISTS\r\n* " + d.ok + " [" + d.uidvalidity + " 7] valid\r\nTAG " + d.ok +
                           " [READ-WRITE] done\r\n"},
            {"UID SEARCH", "* " + d.search + " 42 5\r\n" + done},
            {"UID FETCH 5 (UID RFC822.SIZE)", "* 1 " + d.fetch + " (" + d.uid + " 5 " + d.size + " 11)\r\n" + done},
            {"UID FETCH 42 (UID RFC822.SIZE)", "* 2 " + d.fetch + " (" + d.uid + " 42 " + d.size + " 10)\r\n" + done},
            {"UID FETCH 42 (UID FLAGS BODY.PEEK[])",
             "* 2 " + d.fetch + " (" + d.uid + " 42 FLAGS () " + d.body + " {10}\r\n" + kTenBytes + ")\r\n" + done},
            {"UID STORE", "* 2 " + d.fetch + " (" + d.uid + " 42 FLAGS (\\Seen))\r\n" + done},
        };
        const auto got = run_fetch(server, limited(10), **ledger);
        ASSERT_TRUE(got.result) << got.result.error().message;
        // UID 5 is skipped from its size alone, unread.
        expect_oversized_then_delivered(got, server, **ledger);
    }
}

TEST(ImapFetch, ATextLongerThanItsAnnouncedSizeIsNotRead) {
    auto ledger = conn_ledger::ConnLedger::in_memory();
    ASSERT_TRUE(ledger);
    ScriptedServer server;
    // The size reply says 10, which passes the limit, but the body comes as a literal of 11:
    // kTenBytes and a "z". So the refusal has to come from the literal's own announced length.
    server.rules = {
        {"SELECT", "* OK [UIDVALIDITY 7] ok\r\nTAG OK done\r\n"},
        {"UID SEARCH", "* SEARCH 42\r\nTAG OK done\r\n"},
        {"RFC822.SIZE", "* 1 FETCH (UID 42 RFC822.SIZE 10)\r\nTAG OK done\r\n"},
        {"BODY.PEEK[]", "* 1 FETCH (UID 42 BODY[] {11}\r\n" + kTenBytes + "z)\r\nTAG OK done\r\n"},
    };
    const auto got = run_fetch(server, limited(10), **ledger);
    // Unlike a message found too large by its size reply, this one ends the whole step with an
    // error.
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error().message, "fetching UID 42: literal of 11 bytes is over the limit of 10");
    EXPECT_TRUE(got.records.empty());
    // Skipped for good, so that it does not stop every later poll at itself;
    // the next poll sets its flag and goes on to the newer messages.
    EXPECT_TRUE((*ledger)->imap_seen("ap", "INBOX", 7, 42));
    EXPECT_EQ(got.report.items_failed, 1u);
    // Searches for the note instead of comparing the whole list, so other notes may stand beside
    // it.
    EXPECT_NE(std::find(got.report.notes.begin(), got.report.notes.end(),
                        "UID 42: 11 bytes, more than max_message_bytes (10); skipped"),
              got.report.notes.end());
}

// A literal refused in one command's reply (here the \\Seen flag's, whose
// failure does not end the step) says nothing of a later command: a body
// fetch that fails for its own reason leaves its message a candidate.
TEST(ImapFetch, ARefusedLiteralOfAnEarlierReplyDoesNotSkipALaterMessage) {
    // NO and BAD are the two ways a tagged reply can refuse a command; neither may count as a
    // reason to give up the message for good.
    const std::pair<const char*, std::string> later_failures[] = {
        {"no", "TAG NO [UNAVAILABLE] try again later\r\n"},
        {"bad", "TAG BAD try again later\r\n"},
    };
    for (const auto& [name, failure] : later_failures) {
        SCOPED_TRACE(name);
        auto ledger = conn_ledger::ConnLedger::in_memory();
        ASSERT_TRUE(ledger);
        ScriptedServer server;
        // The answer to "UID STORE 5" announces 2,000,000 bytes but sends none of them and no
        // completion. The client has to refuse it from the number alone; waiting for the bytes
        // would leave the run hanging.
        server.rules = {
            {"SELECT", "* OK [UIDVALIDITY 7] ok\r\nTAG OK done\r\n"},
            {"UID SEARCH", "* SEARCH 5 6\r\nTAG OK done\r\n"},
            {"UID FETCH 5 (UID RFC822.SIZE)", "* 1 FETCH (UID 5 RFC822.SIZE 10)\r\nTAG OK done\r\n"},
            {"UID FETCH 5 (UID FLAGS", "* 1 FETCH (UID 5 BODY[] {10}\r\n" + kTenBytes + ")\r\nTAG OK done\r\n"},
            {"UID STORE 5", "* 1 FETCH (UID 5 FLAGS (\\Seen) X-BIG {2000000}\r\n"},
            {"UID FETCH 6 (UID RFC822.SIZE)", "* 2 FETCH (UID 6 RFC822.SIZE 10)\r\nTAG OK done\r\n"},
            {"UID FETCH 6 (UID FLAGS", failure},
        };
        const auto got = run_fetch(server, limited(10), **ledger);
        ASSERT_FALSE(got.result);
        // Only the start is compared, as the rest of the message differs between the NO and the
        // BAD case.
        EXPECT_TRUE(got.result.error().message.starts_with("fetching UID 6: ")) << got.result.error().message;
        EXPECT_EQ(got.records.size(), 1u);
        // With no ledger entry and no count as failed, UID 6 remains open for the next poll. UID
        // 5, delivered before it, accounts for the one record.
        EXPECT_FALSE((*ledger)->imap_seen("ap", "INBOX", 7, 6));
        EXPECT_EQ(got.report.items_failed, 0u);
    }
}

TEST(ImapFetch, StepFailuresNameTheirCommand) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> rules;
        std::string message;
    };
    // Each case scripts a single command and leaves the others to the server's plain OK. The
    // search cases thus get past a SELECT that reports no UIDVALIDITY. NO turns into "no response"
    // and BAD into "bad response", whatever their case.
    const std::vector<Case> cases{
        {{{"SELECT", "TAG NO [NONEXISTENT] Mailbox doesn't exist\r\n"}},
         "cannot select 'INBOX': no response: [NONEXISTENT] Mailbox doesn't exist"},
        {{{"UID SEARCH", "TAG BAD Error in IMAP command\r\n"}},
         "search 'UNSEEN' failed: bad response: Error in IMAP command"},
        // Completions in any case.
        {{{"SELECT", "TAG no [NONEXISTENT] Mailbox doesn't exist\r\n"}},
         "cannot select 'INBOX': no response: [NONEXISTENT] Mailbox doesn't exist"},
        {{{"UID SEARCH", "TAG Bad Error in IMAP command\r\n"}},
         "search 'UNSEEN' failed: bad response: Error in IMAP command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules[0].second);
        auto ledger = conn_ledger::ConnLedger::in_memory();
        ASSERT_TRUE(ledger);
        ScriptedServer server;
        server.rules = c.rules;
        const auto got = run_fetch(server, limited(10), **ledger);
        ASSERT_FALSE(got.result);
        EXPECT_EQ(got.result.error().message, c.message);
    }
}

// A search line may be longer than the limit for other lines, in either case of the word SEARCH.
// It holds 1,500,000 UIDs, so the default kMaxSearchUids has to allow at least that many for this
// test to pass.
TEST(ImapFetch, ASearchReplyLongerThanALineIsReadToItsEnd) {
    for (const std::string_view search : {"* SEARCH", "* search"}) {
        SCOPED_TRACE(search);
        auto ledger = conn_ledger::ConnLedger::in_memory();
        ASSERT_TRUE(ledger);
        ScriptedServer server;
        server.rules = {
            {"SELECT", "* OK [UIDVALIDITY 7] ok\r\nTAG OK done\r\n"},
            {"UID SEARCH", long_search_reply(search)},
            {"BODY.PEEK[]", "* 1 FETCH (BODY[] {10}\r\n" + kTenBytes + ")\r\nTAG OK done\r\n"},
        };
        // Keeps the test meaningful if the line limit is raised: the scripted line, rule 1, must
        // stay more than 1 MiB above it.
        ASSERT_GT(server.rules[1].second.size(), ImapClient<Socket>::kMaxLine + (1u << 20));
        ImapSource source = limited(100);
        source.search = "ALL";
        // No flag is set, so the expected commands contain no UID STORE.
        source.mark_seen = false;
        // The two lowest UIDs are taken, and they stand at the two ends of the line, so delivering
        // both proves it was read to its end.
        source.max_messages = 2;
        const auto got = run_fetch(server, source, **ledger);
        ASSERT_TRUE(got.result) << got.result.error().message;
        // No rule answers the size question, so its reply is a bare OK without a size. The body is
        // fetched all the same, held by the literal limit alone.
        EXPECT_EQ(server.commands, (std::vector<std::string>{
                                       "SELECT \"INBOX\"",
                                       "UID SEARCH ALL",
                                       "UID FETCH 1 (UID RFC822.SIZE)",
                                       "UID FETCH 1 (UID FLAGS BODY.PEEK[])",
                                       "UID FETCH 2 (UID RFC822.SIZE)",
                                       "UID FETCH 2 (UID FLAGS BODY.PEEK[])",
                                   }));
        EXPECT_EQ(got.report.notes, (std::vector<std::string>{"UID 1: delivered", "UID 2: delivered",
                                                              "more messages are waiting: the next poll takes them"}));
    }
}

// Mails a search finds again though the ledger holds them are flagged again
// in a few commands by their ranges, not one round trip each, and the new
// mail after them is still taken.
TEST(ImapFetch, MailsFoundAgainAreFlaggedTogetherAndTheNewOneTaken) {
    auto ledger = conn_ledger::ConnLedger::in_memory();
    ASSERT_TRUE(ledger);
    std::string search = "* SEARCH";
    // Each of these UIDs is both in the ledger and in the search reply, as after polls whose flags
    // did not last on the server.
    for (std::uint32_t uid = 1; uid <= 1000; ++uid) {
        (*ledger)->mark_imap_seen("ap", "INBOX", 7, uid);
        search += " " + std::to_string(uid);
    }
    (*ledger)->mark_imap_seen("ap", "INBOX", 7, 1003);
    ScriptedServer server;
    server.rules = {
        {"SELECT", "* OK [UIDVALIDITY 7] ok\r\nTAG OK done\r\n"},
        {"UID SEARCH", search + " 1001 1003\r\nTAG OK done\r\n"},
        {"RFC822.SIZE", "* 1 FETCH (UID 1001 RFC822.SIZE 10)\r\nTAG OK done\r\n"},
        {"BODY.PEEK[]", "* 1 FETCH (UID 1001 FLAGS () BODY[] {10}\r\n" + kTenBytes + ")\r\nTAG OK done\r\n"},
    };
    ImapSource source = limited(100);
    source.search = "ALL";
    const auto got = run_fetch(server, source, **ledger);
    ASSERT_TRUE(got.result) << got.result.error().message;
    // The new mail is fetched and flagged first, and the known ones follow in one command. 1001
    // breaks the run, having been flagged on its own, and 1002 was not in the search, so the set
    // is 1:1000 and then 1003.
    EXPECT_EQ(server.commands, (std::vector<std::string>{
                                   "SELECT \"INBOX\"",
                                   "UID SEARCH ALL",
                                   "UID FETCH 1001 (UID RFC822.SIZE)",
                                   "UID FETCH 1001 (UID FLAGS BODY.PEEK[])",
                                   "UID STORE 1001 +FLAGS (\\Seen)",
                                   "UID STORE 1:1000,1003 +FLAGS.SILENT (\\Seen)",
                               }));
    EXPECT_EQ(got.records.size(), 1u);
}

TEST(ImapProtocol, UidSetsJoinRangesWithinALine) {
    // No UIDs give no sets, so there is nothing to send. Neighbours join with a colon and the rest
    // stand between commas. The last number is the largest of 32 bits, whose successor would wrap
    // to 0.
    const struct {
        const char* what;
        std::vector<std::uint32_t> uids;
        std::vector<std::string> sets;
    } cases[] = {
        {"none", {}, {}},
        {"one", {5}, {"5"}},
        {"ranges and single ones", {1, 2, 3, 7, 9, 10, 4294967295u}, {"1:3,7,9:10,4294967295"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(imap_uid_sets(c.uids), c.sets);
    }
    // Every other UID of 20,000: several lines, each within its length,
    // together naming each UID once.
    std::vector<std::uint32_t> scattered;
    // Odd numbers have no neighbours to join, so all 10,000 are written out: some 54,000
    // characters with their commas, far more than one set of 4000 can hold.
    for (std::uint32_t uid = 1; uid <= 20000; uid += 2) scattered.push_back(uid);
    const auto sets = imap_uid_sets(scattered);
    ASSERT_GT(sets.size(), 1u);
    std::vector<std::uint32_t> named;
    for (const auto& set : sets) {
        EXPECT_LE(set.size(), 4000u);
        // After the last number find returns npos, which min turns into the set's size, and at
        // then passes the end. For "1,3" the cuts are 0 to 1 and 2 to 3, and at becomes 4.
        for (std::size_t at = 0; at < set.size();) {
            const std::size_t comma = std::min(set.find(',', at), set.size());
            named.push_back(static_cast<std::uint32_t>(std::stoul(set.substr(at, comma - at))));
            at = comma + 1;
        }
    }
    // Equal as lists: nothing lost or doubled where one set ends and the next begins, and the
    // order is kept.
    EXPECT_EQ(named, scattered);
}

TEST(ImapFetch, OverlongRepliesFailWithTheirCause) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> rules;
        // Only the first case lowers it, to 1000; the others keep the default so that the line and
        // literal limits are what they meet.
        std::size_t max_search_uids;
        std::string message;
    };
    const std::string long_alert =
        "* OK [ALERT] " + std::string(ImapClient<Socket>::kMaxLine, 'x') + "\r\nTAG OK done\r\n";
    // Each within its own limit, together over it.
    const std::string half_alert = "* OK [ALERT] " + std::string(ImapClient<Socket>::kMaxLine / 2, 'x') + "\r\n";
    // A search line of half the line limit: a reply's first is taken whole, the next ones count against it.
    std::string half_search = "* SEARCH";
    while (half_search.size() < ImapClient<Socket>::kMaxLine / 2) half_search += " 1";
    // Three of these go into one reply. The first is not counted, and the other two make twice
    // half the limit plus four bytes of line ends, just enough to exceed it.
    half_search += "\r\n";
    // One such literal is within the 100 bytes the source allows; two make 120, so only a sum over
    // the whole reply catches them.
    const std::string sixty_bytes = "* 1 FETCH (UID 1 BODY[] {60}\r\n" + std::string(60, 'x') + ")\r\n";
    // Rules not listed fall back to a plain OK. In the case with two long search replies, the
    // first is cut before its completion so that both lines belong to one reply.
    const std::vector<Case> cases{
        {{{"UID SEARCH", long_search_reply()}},
         1000,
         "search 'ALL' failed: search returned more than 1000 messages; narrow the source's search"},
        {{{"SELECT", long_alert}}, kMaxSearchUids, "cannot select 'INBOX': response line longer than 8 MiB"},
        {{{"SELECT", half_alert + half_alert + "TAG OK done\r\n"}},
         kMaxSearchUids,
         "cannot select 'INBOX': response lines longer than 8 MiB in one reply"},
        // Empty lines, each a response held: 1 MiB of them holds far more.
        {{{"SELECT",
           [] {
               std::string lines;
               // 2^19 lines of two bytes are 1 MiB of text. To reach the limit of 8 MiB each must
               // be charged more than 16 bytes, so the count has to include what holding a
               // response costs.
               for (std::size_t i = 0; i < (1U << 19); ++i) lines += "\r\n";
               return lines + "TAG OK done\r\n";
           }()}},
         kMaxSearchUids,
         "cannot select 'INBOX': response lines longer than 8 MiB in one reply"},
        {{{"UID SEARCH", half_search + half_search + half_search + "TAG OK done\r\n"}},
         kMaxSearchUids,
         "search 'ALL' failed: response lines longer than 8 MiB in one reply"},
        {{{"UID SEARCH", long_search_reply().substr(0, long_search_reply().rfind("TAG OK")) + long_search_reply()}},
         kMaxSearchUids,
         "search 'ALL' failed: response lines longer than 8 MiB in one reply"},
        {{{"UID SEARCH", "* SEARCH 1\r\nTAG OK done\r\n"},
          {"BODY.PEEK[]", sixty_bytes + sixty_bytes + "TAG OK done\r\n"}},
         kMaxSearchUids,
         "fetching UID 1: literals of more than 100 bytes in one reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto ledger = conn_ledger::ConnLedger::in_memory();
        ASSERT_TRUE(ledger);
        ScriptedServer server;
        server.rules = c.rules;
        // The 100 bytes are also the cap on literals named in the last case's message.
        ImapSource source = limited(100);
        source.search = "ALL";
        const auto got = run_fetch(server, source, **ledger, c.max_search_uids);
        EXPECT_FALSE(got.result);
        // The error is read only when there is one. With EXPECT above instead of ASSERT, a case
        // that wrongly succeeds does not keep the later ones from running.
        if (!got.result) EXPECT_EQ(got.result.error().message, c.message);
    }
}

// Uses a real TCP connection on the loopback address, since a reset, unlike a plain close, is a
// matter of TCP.
TEST(ImapSession, AStreamEndedBeforeTheGreetingFailsAtLoginAResetFailsTheGreeting) {
    struct Case {
        bool reset;  // the peer resets the connection rather than closing it
        std::string message_start;
    };
    const std::vector<Case> cases{
        {false, "imap source 'ap': login failed: connection lost: "},
        {true, "imap source 'ap': no greeting from the server: connection lost: Connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message_start);
        asio::io_context io;
        // Port 0 lets the system pick a free one, which the source reads back from local_endpoint.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        // Takes the connection and ends it before sending anything; the pause
        // lets the client finish its connect, so that the end meets its read.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto peer = co_await acceptor.async_accept(asio::use_awaitable);
                asio::steady_timer pause(io, std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::use_awaitable);
                // Lingering for zero seconds makes close send a reset, which the client's read
                // reports as an error. Without it the same close is an ordinary end of stream.
                if (c.reset) peer.set_option(asio::socket_base::linger(true, 0));
                peer.close();
            },
            asio::detached);
        ImapSource source = limited(10);
        source.host = "127.0.0.1";
        source.port = acceptor.local_endpoint().port();
        // No TLS, so the client's first read is the one for the greeting and not part of a
        // handshake.
        source.security = "none";
        source.username = "ap";
        source.password = "pass-word";
        node_env::HttpEnv env;
        env.host_allowlist = {"127.0.0.1"};
        // Left without a ledger or a delivery function: both cases end at the greeting or the
        // login, before a message is fetched.
        ImapFetchDeps deps;
        ImapPollReport report;
        // Stays empty if the poll never returns a result, which is told apart below from a result
        // that is an error.
        std::optional<Result<void>> got;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { got = co_await poll_imap_source(source, env, deps, report); },
            asio::detached);
        io.run();
        ASSERT_TRUE(got);
        ASSERT_FALSE(*got);
        EXPECT_TRUE(got->error().message.starts_with(c.message_start)) << got->error().message;
    }
}

TEST(ImapProtocol, SearchUidsReadWholeAcrossPieces) {
    // Numbers out of range and words that are not numbers are skipped, and
    // only they.
    const std::string text = " 17 4294967295 4294967296 8 (MODSEQ 123) 305 0 12345678901234567890123 6";
    const std::vector<std::uint32_t> in_order{17, 4294967295u, 8, 305, 6};
    // imap_search_uids sorts its result, whereas the reader below hands the numbers over in the
    // order they came.
    EXPECT_EQ(imap_search_uids({{"* SEARCH" + text, {}}}), (std::vector<std::uint32_t>{6, 8, 17, 305, 4294967295u}));
    // Cuts at every place, both ends included, so one piece may be empty. A cut inside a number,
    // as in "1" and "7", must still give 17.
    for (std::size_t split = 0; split <= text.size(); ++split) {
        ImapUidReader reader;
        EXPECT_TRUE(reader.feed(text.substr(0, split)));
        EXPECT_TRUE(reader.feed(text.substr(split)));
        // The final 6 has nothing after it to mark its end, so it only becomes a UID when finish
        // is called.
        EXPECT_TRUE(reader.finish());
        EXPECT_EQ(reader.take(), in_order) << "split at " << split;
    }
    // One byte at a time carries the state of a number or a word over many pieces, which a single
    // cut does not test.
    ImapUidReader bytewise;
    for (const char c : text) bytewise.feed(std::string_view(&c, 1));
    bytewise.finish();
    EXPECT_EQ(bytewise.take(), in_order);
}

TEST(ImapProtocol, SearchUidsStopPastTheirBound) {
    struct Case {
        std::string text;
        bool within;
    };
    // The bound is 3. The 4 inside the MODSEQ part does not count against it, but a fourth UID
    // does, even as the last word.
    const std::vector<Case> cases{
        {"1 2 3", true},
        {"1 2 3 (MODSEQ 4)", true},
        {"1 2 3 4", false},
        {"1 2 3 4 5", false},
    };
    for (const auto& c : cases) {
        ImapUidReader reader(3);
        const bool fed = reader.feed(c.text);
        // Either call may report the excess: a number at the very end of the text is complete only
        // at finish, which is not called once feed has refused.
        EXPECT_EQ(fed && reader.finish(), c.within) << c.text;
        // Holds after a refusal as well, so an overlong reply cannot make the list grow past its
        // bound.
        EXPECT_LE(reader.take().size(), 3u) << c.text;
    }
}

TEST(ImapProtocol, PiecesOfResponsesAndCommands) {
    EXPECT_EQ(imap_number_after("* OK [UIDVALIDITY 1700000000] UIDs valid", "[UIDVALIDITY"), 1700000000u);
    // The 3 at the start is the message's sequence number; the number wanted is the one behind the
    // word asked for.
    EXPECT_EQ(imap_number_after("* 3 FETCH (UID 42 RFC822.SIZE 1234)", "UID"), 42u);
    EXPECT_EQ(imap_number_after("* 3 FETCH (UID 42 RFC822.SIZE 1234)", "RFC822.SIZE"), 1234u);
    // The word must match whole: the UID inside XUID does not count, and the answer is empty
    // instead of 42.
    EXPECT_EQ(imap_number_after("* 3 FETCH (XUID 42)", "UID"), std::nullopt);
    // Several SEARCH lines of one reply make one list, sorted and without the second 9. A line
    // without numbers adds nothing.
    EXPECT_EQ(imap_search_uids({{"* SEARCH 9 2 9 4294967295 4294967296", {}}, {"* SEARCH", {}}}),
              (std::vector<std::uint32_t>{2, 9, 4294967295u}));
    // UIDs held as numbers in a response are merged with those still in the text of another, into
    // one sorted list.
    EXPECT_EQ(imap_search_uids({{"* SEARCH 9 4294967296 5", {}}, {"* SEARCH", {}, {7, 5, 1}}}),
              (std::vector<std::uint32_t>{1, 5, 7, 9}));
    // Quotes and backslashes each get a backslash before them, and the whole is put in quotes.
    EXPECT_EQ(*imap_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // A line break inside a quoted string would end the command and let the rest be read as
    // another one, so such text is refused, not escaped.
    EXPECT_FALSE(imap_quoted("pass\r\nA1 LOGOUT"));
    EXPECT_EQ(imap_key("Invoices", 1, 1), "Invoices|1|1");
}

TEST(ImapSample, TheConfiguredMailboxOrInbox) {
    ImapSource s;
    s.id = "ap";
    const json inbox = imap_sample_record(s);
    // No message lies behind a sample, so UID and UIDVALIDITY are both the fixed number 1, and an
    // unset mailbox reads as INBOX.
    EXPECT_EQ(inbox["_imap"],
              (json{{"id", "ap"}, {"mailbox", "INBOX"}, {"uid", 1}, {"uidvalidity", 1}, {"key", "INBOX|1|1"}}));
    EXPECT_EQ(inbox["subject"], "Invoice 1001");
    EXPECT_EQ(inbox["from"]["name"], "Vendor Billing");
    EXPECT_EQ(inbox["attachments"][0]["filename"], "invoice-1001.pdf");
    // Counts the top-level fields, so adding or removing one in the sample record has to be
    // matched here.
    EXPECT_EQ(inbox.size(), 13u);
    s.mailbox = "Invoices";
    EXPECT_EQ(imap_sample_record(s)["_imap"]["key"], "Invoices|1|1");
}

TEST(ImapReport, NotesStopAtTwentyCountersDoNot) {
    ImapPollReport report;
    // Numbers 0 to 24 are offered. The first twenty stay, so the last kept is "19", and the later
    // ones are dropped instead of pushing out older ones.
    for (int i = 0; i < 25; ++i) add_note(report, std::to_string(i));
    ASSERT_EQ(report.notes.size(), 20u);
    EXPECT_EQ(report.notes.back(), "19");
}

}  // namespace
}  // namespace kelm::pipeline::imap_source
