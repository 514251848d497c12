#include "sources/sftp/run/sftp_poll.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_text_reader.hpp"
#include "db/connection.hpp"
#include "flow/remote_fs/local_dir.hpp"
#include "flow/remote_fs/remote_fs_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::sftp_source {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sources::poll::DeliveryTally;
using sources::poll::PollReport;
using remote_fs::testing::put_file;
using secrets::testing::TempDir;

// Sets a file's modification time, seconds since 1970.
void set_mtime(const fs::path& file, std::int64_t secs) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One source over a mock folder and a ledger file; the flow is a function
// that sees every batch and answers with a tally.
class SftpPollTest : public ::testing::Test {
protected:
    SftpPollTest() {
        source.id = "orders";
        source.dir = "/in";
        source.format = "csv";
    }
    fs::path in() const { return dir / "root" / "in"; }
    void file(const std::string& name, const std::string& text, std::int64_t mtime) {
        put_file(in() / name, text);
        set_mtime(in() / name, mtime);
    }
    Result<void> poll(PollReport& report) {
        PollParts parts{&store, source, env, *ledger, deliver(), report, runner.blocking()};
        return runner.run(poll_sftp_source(parts));
    }
    DeliverRecords deliver() {
        return [this](std::vector<json> records) -> boost::asio::awaitable<Result<DeliveryTally>> {
            batches.push_back(records);
            co_return answer(records);
        };
    }

    TempDir dir;
    remote_fs::testing::Runner runner;
    remote_fs::LocalDir store{dir / "root", runner.blocking()};
    node_env::HttpEnv env;
    std::shared_ptr<conn_ledger::ConnLedger> ledger = conn_ledger::ConnLedger::open_file(dir.path()).value();
    SftpSource source;
    std::vector<std::vector<json>> batches;
    PollReport report_;
    std::function<Result<DeliveryTally>(const std::vector<json>&)> answer = [](const std::vector<json>& r) {
        return Result<DeliveryTally>(DeliveryTally{std::nullopt, r.size(), 0, 0});
    };
};

// The ledger's statements wait on the pool for blocking work: a ledger held
// by another poller's statement leaves the poll's own loop free meanwhile.
TEST_F(SftpPollTest, ALedgerHeldElsewhereLeavesThePollsLoopFree) {
    file("a.csv", "id\n1\n", now_secs() - 100);
    auto connection = db::Connection::open((dir / "held.db").string()).value();
    auto held_ledger = conn_ledger::ConnLedger::open(connection).value();
    auto hold = connection->lock();
    ASSERT_TRUE(hold);
    std::promise<void> loop_ran;
    bool freed_by_the_loop = false;
    // Let go once the loop has run something else, or at the latest before
    // the ledger's own busy wait would give up.
    std::thread holder([&, held = std::move(*hold)]() mutable {
        freed_by_the_loop = loop_ran.get_future().wait_for(std::chrono::seconds(4)) == std::future_status::ready;
        held.unlock();
    });
    PollReport report;
    auto polled = [&]() -> boost::asio::awaitable<Result<void>> {
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(
            executor,
            [&]() -> boost::asio::awaitable<void> {
                boost::asio::steady_timer timer(executor, std::chrono::milliseconds(20));
                co_await timer.async_wait(boost::asio::use_awaitable);
                loop_ran.set_value();
            },
            boost::asio::detached);
        co_return co_await poll_sftp_source(
            PollParts{&store, source, env, *held_ledger, deliver(), report, runner.blocking()});
    };
    EXPECT_TRUE(runner.run(polled()));
    holder.join();
    EXPECT_TRUE(freed_by_the_loop);
    EXPECT_EQ(report.items_done, 1u);
}

// A file the ledger knows as done, when its row cannot be read, would read
// as new and be sent again: the poll leaves it, and the files after it.
TEST_F(SftpPollTest, ALedgerThatCannotBeReadLeavesTheFilesForTheNextPoll) {
    source.after = "keep";
    file("a.csv", "id\n1\n", now_secs() - 100);
    auto connection = db::Connection::open((dir / "own.db").string()).value();
    auto own_ledger = conn_ledger::ConnLedger::open(connection).value();
    const auto polled = [&] {
        PollReport report;
        EXPECT_TRUE(runner.run(
            poll_sftp_source(PollParts{&store, source, env, *own_ledger, deliver(), report, runner.blocking()})));
        return report;
    };
    EXPECT_EQ(polled().items_done, 1u);
    ASSERT_TRUE(connection->lock().value().exec("ALTER TABLE sftp_files RENAME TO sftp_files_gone"));
    const auto unreadable = polled();
    EXPECT_EQ(batches.size(), 1u);
    EXPECT_EQ(unreadable.items_seen, 0u);
    ASSERT_EQ(unreadable.notes.size(), 1u);
    EXPECT_TRUE(unreadable.notes[0].starts_with("a.csv: the connector ledger cannot be read (")) << unreadable.notes[0];
    EXPECT_TRUE(unreadable.notes[0].ends_with("): the files wait for the next poll")) << unreadable.notes[0];
}

// A store that hands every call to another; the stand-ins below change one.
class ForwardingStore : public remote_fs::RemoteFs {
public:
    explicit ForwardingStore(remote_fs::RemoteFs& inner) : inner_(inner) {}
    boost::asio::awaitable<Result<std::vector<remote_fs::RemoteEntry>>> list_dir(std::string dir) override {
        co_return co_await inner_.list_dir(std::move(dir));
    }
    boost::asio::awaitable<Result<std::string>> read_file(std::string path, std::uint64_t limit) override {
        co_return co_await inner_.read_file(std::move(path), limit);
    }
    boost::asio::awaitable<Result<remote_fs::WriteOutcome>> write_file(std::string path, std::string content,
                                                                       bool overwrite) override {
        co_return co_await inner_.write_file(std::move(path), std::move(content), overwrite);
    }
    boost::asio::awaitable<Result<void>> rename(std::string from, std::string to) override {
        co_return co_await inner_.rename(std::move(from), std::move(to));
    }
    boost::asio::awaitable<Result<void>> remove_file(std::string path) override {
        co_return co_await inner_.remove_file(std::move(path));
    }
    boost::asio::awaitable<Result<void>> make_dirs(std::string dir) override {
        co_return co_await inner_.make_dirs(std::move(dir));
    }
    boost::asio::awaitable<Result<bool>> exists(std::string path) override {
        co_return co_await inner_.exists(std::move(path));
    }
    boost::asio::awaitable<Result<std::optional<remote_fs::RemoteEntry>>> stat_file(std::string path) override {
        co_return co_await inner_.stat_file(std::move(path));
    }
    boost::asio::awaitable<void> close() override { co_await inner_.close(); }

protected:
    remote_fs::RemoteFs& inner_;
};

// A store whose connection goes at the read of one file (a server that never
// answers it, or drops the link), as an SFTP session does.
class LosingStore final : public ForwardingStore {
public:
    LosingStore(remote_fs::RemoteFs& inner, std::string lost_at)
        : ForwardingStore(inner), lost_at_(std::move(lost_at)) {}
    boost::asio::awaitable<Result<std::string>> read_file(std::string path, std::uint64_t limit) override {
        if (lost_ || path == lost_at_) {
            lost_ = true;
            co_return fail("sftp request timed out after 2s");
        }
        co_return co_await inner_.read_file(std::move(path), limit);
    }
    bool connection_lost() const override { return lost_; }

private:
    std::string lost_at_;
    bool lost_ = false;
};

// Only the file whose read lost the connection is charged an attempt; the
// files after it are not touched and the next connection takes them.
TEST_F(SftpPollTest, AConnectionLostAtOneFileLeavesTheFilesAfterItForTheNextPoll) {
    const std::int64_t t = now_secs() - 100;
    file("0.csv", "id\n0\n", t - 10);
    file("a.csv", "id\n1\n", t);
    file("b.csv", "id\n2\n", t);
    LosingStore losing(store, "/in/0.csv");
    PollReport report;
    ASSERT_TRUE(
        runner.run(poll_sftp_source(PollParts{&losing, source, env, *ledger, deliver(), report, runner.blocking()})));
    EXPECT_TRUE(batches.empty());
    EXPECT_EQ(report.items_seen, 1u);
    EXPECT_EQ(report.notes.back(), "the connection was lost: the other files wait for the next poll");
    EXPECT_EQ(ledger->sftp_file("orders", "/in/0.csv", 5, t - 10).value()->attempts, 1);
    for (const char* name : {"/in/a.csv", "/in/b.csv"}) EXPECT_FALSE(ledger->sftp_file("orders", name, 5, t).value());

    PollReport next;
    ASSERT_TRUE(poll(next));
    ASSERT_EQ(batches.size(), 3u);
    for (const char* name : {"/in/a.csv", "/in/b.csv"})
        EXPECT_EQ(ledger->sftp_file("orders", name, 5, t).value()->attempts, 1) << name;
}

// A store whose connection ends on its own (left idle past its limit, as an
// SFTP session is while a flow takes long to settle): every call fails after.
class ClosingStore final : public remote_fs::RemoteFs {
public:
    explicit ClosingStore(remote_fs::RemoteFs& inner) : inner_(inner) {}
    void close_now() { closed_ = true; }
    boost::asio::awaitable<Result<std::vector<remote_fs::RemoteEntry>>> list_dir(std::string dir) override {
        if (closed_) co_return fail("the sftp session is closed");
        ++listings;
        co_return co_await inner_.list_dir(std::move(dir));
    }
    boost::asio::awaitable<Result<std::optional<remote_fs::RemoteEntry>>> stat_file(std::string path) override {
        if (closed_) co_return fail("the sftp session is closed");
        co_return co_await inner_.stat_file(std::move(path));
    }
    int listings = 0;
    boost::asio::awaitable<Result<std::string>> read_file(std::string path, std::uint64_t limit) override {
        if (closed_) co_return fail("the sftp session is closed");
        co_return co_await inner_.read_file(std::move(path), limit);
    }
    boost::asio::awaitable<Result<remote_fs::WriteOutcome>> write_file(std::string path, std::string content,
                                                                       bool overwrite) override {
        if (closed_) co_return fail("the sftp session is closed");
        co_return co_await inner_.write_file(std::move(path), std::move(content), overwrite);
    }
    boost::asio::awaitable<Result<void>> rename(std::string from, std::string to) override {
        if (closed_) co_return fail("the sftp session is closed");
        co_return co_await inner_.rename(std::move(from), std::move(to));
    }
    boost::asio::awaitable<Result<void>> remove_file(std::string path) override {
        if (closed_) co_return fail("the sftp session is closed");
        co_return co_await inner_.remove_file(std::move(path));
    }
    boost::asio::awaitable<Result<void>> make_dirs(std::string dir) override {
        if (closed_) co_return fail("the sftp session is closed");
        co_return co_await inner_.make_dirs(std::move(dir));
    }
    boost::asio::awaitable<Result<bool>> exists(std::string path) override {
        if (closed_) co_return fail("the sftp session is closed");
        co_return co_await inner_.exists(std::move(path));
    }
    boost::asio::awaitable<void> close() override { co_return; }
    bool connection_lost() const override { return closed_; }

private:
    remote_fs::RemoteFs& inner_;
    bool closed_ = false;
};

// The connection closes while each file's records settle: opened again,
// every file is delivered and deleted in one poll; without a way to open
// it again, the first file stays and the rest wait.
TEST_F(SftpPollTest, AConnectionThatClosedWhileRecordsSettledIsOpenedAgain) {
    for (const bool reconnects : {true, false}) {
        SCOPED_TRACE(reconnects ? "reconnects" : "cannot reconnect");
        fs::remove_all(dir / "root");
        batches.clear();
        const std::int64_t t = now_secs() - 100;
        const std::string a = reconnects ? "a1.csv" : "a2.csv", b = reconnects ? "b1.csv" : "b2.csv";
        file(a, "id\n1\n", t);
        file(b, "id\n2\n", t + 1);
        source.after = "delete";
        std::vector<std::unique_ptr<ClosingStore>> opened;
        opened.push_back(std::make_unique<ClosingStore>(store));
        answer = [&](const std::vector<json>& r) {
            opened.back()->close_now();
            return Result<DeliveryTally>(DeliveryTally{std::nullopt, r.size(), 0, 0});
        };
        PollParts parts{opened.back().get(), source, env, *ledger, deliver(), report_, runner.blocking()};
        if (reconnects)
            parts.reconnect = [&]() -> boost::asio::awaitable<Result<remote_fs::RemoteFs*>> {
                opened.push_back(std::make_unique<ClosingStore>(store));
                co_return opened.back().get();
            };
        report_ = PollReport{};
        ASSERT_TRUE(runner.run(poll_sftp_source(parts)));
        if (reconnects) {
            EXPECT_EQ(report_.notes,
                      (std::vector<std::string>{a + ": 1 record(s) delivered", b + ": 1 record(s) delivered"}));
            EXPECT_EQ(batches.size(), 2u);
            EXPECT_FALSE(fs::exists(in() / a));
            EXPECT_FALSE(fs::exists(in() / b));
        } else {
            EXPECT_EQ(report_.notes,
                      (std::vector<std::string>{
                          a + ": 1 record(s) delivered",
                          a + ": left in place: cannot tell whether it changed since it was read (the sftp session "
                              "is closed)",
                          "the connection was lost: the other files wait for the next poll"}));
            EXPECT_EQ(batches.size(), 1u);
            EXPECT_TRUE(fs::exists(in() / a));
        }
    }
}

// Whether each file is still as it was read is looked up file by file, not
// by listing the folder again for each: one listing a poll.
TEST_F(SftpPollTest, DeletingEachFileTakenListsTheFolderOnce) {
    const std::int64_t t = now_secs() - 100;
    for (const char* name : {"a.csv", "b.csv", "c.csv"}) file(name, "id\n1\n", t);
    source.after = "delete";
    ClosingStore counting(store);
    PollReport report;
    ASSERT_TRUE(
        runner.run(poll_sftp_source(PollParts{&counting, source, env, *ledger, deliver(), report, runner.blocking()})));
    EXPECT_EQ(report.items_done, 3u);
    EXPECT_TRUE(fs::is_empty(in()));
    EXPECT_EQ(counting.listings, 1);
}

TEST_F(SftpPollTest, NewFilesOldestFirstWithTheirMetadataThenDone) {
    const std::int64_t t = now_secs() - 100;
    file("b.csv", "id\n2\n", t);
    file("a.csv", "id\n1\n", t);
    file("0.csv", "id,qty\n0,5\n9,1\n", t - 10);
    file(".a.csv.1234abcd.part", "id\n7\n", t);
    // Stamped ahead of this machine's clock, as a partner's clock may be: its
    // age reads 0 whenever the poll runs, and it is still too young.
    file("young.csv", "id\n8\n", now_secs() + 3600);
    file("notes.txt", "x", t);
    source.pattern = "*.csv";
    fs::create_directories(in() / "sub.csv");
    PollReport report;
    ASSERT_TRUE(poll(report));
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0][1]["_sftp"],
              json::parse(fmt::format(R"({{"id":"orders","file":"0.csv","path":"/in/0.csv","size":15,"mtime":"{}",
                  "mtime_epoch":{},"row":2,"rows":2,"key":"/in/0.csv|15|{}|2"}})",
                                      core::format_rfc3339_seconds(core::Instant::from_unix_millis((t - 10) * 1000)),
                                      t - 10, t - 10)));
    EXPECT_EQ(batches[0][1]["qty"], "1");
    EXPECT_EQ(batches[1][0]["_sftp"]["file"], "a.csv");
    EXPECT_EQ(batches[2][0]["_sftp"]["file"], "b.csv");
    EXPECT_EQ(report.items_seen, 3u);
    EXPECT_EQ(report.items_done, 3u);
    EXPECT_EQ(report.records, 4u);
    // The young file is the newest, so it comes last.
    EXPECT_EQ(report.notes, (std::vector<std::string>{"0.csv: 2 record(s) delivered", "a.csv: 1 record(s) delivered",
                                                      "b.csv: 1 record(s) delivered",
                                                      "young.csv: modified 0s ago, waiting for the partner to finish"}));
    auto row = ledger->sftp_file("orders", "/in/a.csv", 5, t).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, "done");
    EXPECT_EQ(row->rows, 1);
    EXPECT_EQ(row->attempts, 1);

    // Taken files are never delivered again; the young one now waits no more
    // only once it has aged.
    PollReport again;
    ASSERT_TRUE(poll(again));
    EXPECT_EQ(batches.size(), 3u);
    EXPECT_EQ(again.items_seen, 0u);
}

TEST_F(SftpPollTest, TransientRefusalsRetryUpToFiveAttemptsWithTheSameKeys) {
    file("a.csv", "id\n1\n2\n", now_secs() - 60);
    answer = [](const std::vector<json>& r) {
        return Result<DeliveryTally>(DeliveryTally{"lookup busy", r.size() - 1, 0, 1});
    };
    std::vector<std::string> notes;
    for (int i = 0; i < 6; ++i) {
        PollReport report;
        ASSERT_TRUE(poll(report));
        if (!report.notes.empty()) notes.push_back(report.notes.back());
    }
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "a.csv: will retry (attempt 1 of 5): 1 of 2 record(s) were refused transiently: lookup busy",
                         "a.csv: will retry (attempt 2 of 5): 1 of 2 record(s) were refused transiently: lookup busy",
                         "a.csv: will retry (attempt 3 of 5): 1 of 2 record(s) were refused transiently: lookup busy",
                         "a.csv: will retry (attempt 4 of 5): 1 of 2 record(s) were refused transiently: lookup busy",
                         "a.csv: giving up after 5 attempts: 1 of 2 record(s) were refused transiently: lookup busy"}));
    ASSERT_EQ(batches.size(), 5u);
    for (const auto& batch : batches) EXPECT_EQ(batch[1]["_sftp"]["key"], batches[0][1]["_sftp"]["key"]);
    auto rows = ledger->sftp_files("orders", 5).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "failed");
    EXPECT_EQ(rows[0].attempts, 5);
    EXPECT_TRUE(fs::exists(in() / "a.csv"));
}

TEST_F(SftpPollTest, UndecodableAndOversizedFilesFailAtOnce) {
    const std::int64_t t = now_secs() - 60;
    file("bad.csv", "id\n\"open\n", t);
    file("big.csv", "id\n1\n2\n3\n", t + 1);
    source.error_dir = "/errors";
    source.max_records = 2;
    PollReport report;
    ASSERT_TRUE(poll(report));
    EXPECT_TRUE(batches.empty());
    EXPECT_EQ(report.items_failed, 2u);
    EXPECT_EQ(report.notes, (std::vector<std::string>{
                                "bad.csv: cannot parse as csv: csv: a quoted cell that starts on line 2 is never "
                                "closed",
                                "bad.csv: moved to /errors/bad.csv", "big.csv: 3 records, more than max_records (2)"}));
    EXPECT_TRUE(fs::exists(dir / "root/errors/bad.csv"));
    EXPECT_TRUE(fs::exists(in() / "big.csv"));
    EXPECT_EQ(ledger->sftp_files("orders", 5).value().size(), 2u);
}

// Files many records long but few bytes: each over the limit is refused by
// its count, as the format counts it; one that is broken as well fails as
// broken; one at the limit is delivered whole.
TEST_F(SftpPollTest, TheRecordLimitCountsAsTheFormatDoesAndDecodeErrorsComeFirst) {
    const std::int64_t t = now_secs() - 60;
    source.max_records = 3;
    std::string lines;
    std::string quoted = "id\n";
    std::string objects;
    std::string ids = "id\n";
    std::string numbers = "[0";
    for (int i = 0; i < 20000; ++i) lines += "x\n";
    for (int i = 0; i < 1000; ++i) {
        quoted += "\"a\nb\"\n\n";
        objects += "{}\n\n";
        ids += "1\n";
        numbers += ",0";
    }
    numbers += "]";
    struct Refused {
        std::string format;
        std::string name;
        std::string text;
        std::string message;
    };
    const std::vector<Refused> cases = {
        {"lines", "many.txt", lines, "20000 records, more than max_records (3)"},
        {"csv", "quoted.csv", quoted, "1000 records, more than max_records (3)"},
        {"ndjson", "events.ndjson", objects, "1000 records, more than max_records (3)"},
        {"json", "numbers.json", numbers, "1001 records, more than max_records (3)"},
        {"csv", "open.csv", ids + "\"open\n",
         "cannot parse as csv: csv: a quoted cell that starts on line 1002 is never closed"},
        {"ndjson", "broken.ndjson", objects + "{oops\n",
         fmt::format("cannot parse as ndjson: line 2001: invalid JSON: {}",
                     core::parse_json_text("{oops").error().message)},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        source.format = c.format;
        file(c.name, c.text, t);
        PollReport report;
        ASSERT_TRUE(poll(report));
        EXPECT_EQ(report.notes, (std::vector<std::string>{c.name + ": " + c.message}));
        EXPECT_EQ(report.items_failed, 1u);
        auto row = ledger->sftp_file("orders", "/in/" + c.name, static_cast<std::int64_t>(c.text.size()), t).value();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->state, "failed");
        EXPECT_EQ(row->rows, 0);
        EXPECT_EQ(row->attempts, 1);
        EXPECT_EQ(row->error, c.message);
    }
    EXPECT_TRUE(batches.empty());

    source.format = "csv";
    file("three.csv", "id\n\"a\nb\"\n\n2\n3\n", t);
    PollReport report;
    ASSERT_TRUE(poll(report));
    EXPECT_EQ(report.notes, (std::vector<std::string>{"three.csv: 3 record(s) delivered"}));
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 3u);
    EXPECT_EQ(batches[0][0]["id"], "a\nb");
    EXPECT_EQ(batches[0][2]["_sftp"]["rows"], 3);
}

TEST_F(SftpPollTest, ArchiveBesideANamesakeAndTheLimitOfFilesPerPoll) {
    const std::int64_t t = now_secs() - 60;
    file("a.csv", "id\n1\n", t);
    file("b.csv", "id\n2\n", t + 1);
    put_file(dir / "root/done/a.csv", "older");
    source.archive_dir = "/done";
    source.max_files = 1;
    PollReport report;
    ASSERT_TRUE(poll(report));
    EXPECT_EQ(report.notes, (std::vector<std::string>{"a.csv: 1 record(s) delivered",
                                                      fmt::format("a.csv: moved to /done/a.csv.{}", t),
                                                      "more files are waiting: the next poll takes them"}));
    PollReport next;
    ASSERT_TRUE(poll(next));
    EXPECT_EQ(next.notes, (std::vector<std::string>{"b.csv: 1 record(s) delivered", "b.csv: moved to /done/b.csv"}));
}

// A partner that puts a new version in the file's place while the flow
// works on the old one: the new version is neither deleted nor archived
// unread, and the next poll takes it.
TEST_F(SftpPollTest, AFileReplacedWhileItsRecordsSettleIsLeftForTheNextPoll) {
    for (const char* after : {"delete", "archive"}) {
        SCOPED_TRACE(after);
        fs::remove_all(dir / "root");
        batches.clear();
        const std::int64_t t = now_secs() - 60;
        const std::string name = fmt::format("stock-{}.csv", after);
        file(name, "sku,qty\nOLD-1,1\n", t);
        source.after = after;
        source.archive_dir = "/done";
        answer = [&](const std::vector<json>& r) {
            if (batches.size() == 1) file(name, "sku,qty\nNEW-1,5\nNEW-2,6\n", t + 10);
            return Result<DeliveryTally>(DeliveryTally{std::nullopt, r.size(), 0, 0});
        };
        PollReport report;
        ASSERT_TRUE(poll(report));
        EXPECT_EQ(report.notes,
                  (std::vector<std::string>{
                      name + ": 1 record(s) delivered",
                      name + ": left in place: it changed since it was read; the next poll reads it again"}));
        ASSERT_TRUE(fs::exists(in() / name));
        PollReport next;
        ASSERT_TRUE(poll(next));
        ASSERT_EQ(batches.size(), 2u);
        EXPECT_EQ(batches[1].size(), 2u);
        EXPECT_EQ(batches[1][0]["sku"], "NEW-1");
        EXPECT_FALSE(fs::exists(in() / name));
        EXPECT_EQ(fs::exists(dir / "root/done" / name), std::string(after) == "archive");
    }
}

// The mock folder, where a partner's upload that had stalled goes on right
// after the poll read it.
class UploadingStore final : public ForwardingStore {
public:
    UploadingStore(remote_fs::RemoteFs& inner, std::function<void()> after_read)
        : ForwardingStore(inner), after_read_(std::move(after_read)) {}
    boost::asio::awaitable<Result<std::string>> read_file(std::string path, std::uint64_t limit) override {
        auto read = co_await inner_.read_file(std::move(path), limit);
        if (after_read_) std::exchange(after_read_, nullptr)();
        co_return read;
    }

private:
    std::function<void()> after_read_;
};

// A file that does not decode because its upload was still going on is not
// moved to the error folder once it has changed: the next poll reads it
// whole, as the success path leaves a changed file in place.
TEST_F(SftpPollTest, AFileThatChangedAfterItFailedToDecodeIsNotMovedToTheErrorFolder) {
    source.format = "json";
    source.error_dir = "/errors";
    const std::int64_t t = now_secs() - 60;
    file("orders.json", "[{\"id\": 1},", t);
    UploadingStore uploading(store, [&] { file("orders.json", "[{\"id\": 1}, {\"id\": 2}]", t + 30); });
    PollReport first;
    ASSERT_TRUE(
        runner.run(poll_sftp_source(PollParts{&uploading, source, env, *ledger, deliver(), first, runner.blocking()})));
    EXPECT_TRUE(batches.empty());
    ASSERT_TRUE(fs::exists(in() / "orders.json"));
    EXPECT_FALSE(fs::exists(dir / "root/errors/orders.json"));
    PollReport next;
    ASSERT_TRUE(poll(next));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), 2u);
}

// A file that would move into the folder it was read from stays as it is,
// taken once: renamed beside itself it would come back at every poll.
TEST_F(SftpPollTest, AFolderToMoveIntoThatIsTheOneReadFromLeavesTheFileTakenOnce) {
    struct Case {
        const char* target;
        bool broken;  // moved to error_dir, else archived
    };
    const Case cases[] = {{"/in", false}, {"/in/", false}, {"/./in", false},
                          {"/in", true},  {"in", false},   {"./in", true}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.target) + (c.broken ? " as error_dir" : " as archive_dir"));
        fs::remove_all(in());
        batches.clear();
        const std::int64_t t = now_secs() - 60;
        // A name of its own: the ledger remembers the files of the cases before.
        const std::string name = fmt::format("{}{}.csv", c.broken ? "bad" : "good", i);
        file(name, c.broken ? "id\n\"open\n" : "id\n1\n", t);
        source.archive_dir = c.broken ? std::nullopt : std::optional<std::string>(c.target);
        source.error_dir = c.broken ? std::optional<std::string>(c.target) : std::nullopt;
        PollReport report;
        ASSERT_TRUE(poll(report));
        EXPECT_THAT(report.notes, ::testing::Contains(fmt::format(
                                      "{}: left in place: {} is the folder it was read from", name, c.target)));
        EXPECT_TRUE(fs::exists(in() / name));
        PollReport next;
        ASSERT_TRUE(poll(next));
        EXPECT_EQ(next.items_seen, 0u) << ::testing::PrintToString(next.notes);
        EXPECT_EQ(batches.size(), c.broken ? 0u : 1u);
        EXPECT_EQ(std::distance(fs::directory_iterator(in()), fs::directory_iterator()), 1);
    }
}

TEST_F(SftpPollTest, PollErrorsEndThePollBeforeAnyFile) {
    struct Case {
        std::function<void(SftpSource&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](auto& s) { s.dir = "/in/../etc"; }, "directory '/in/../etc' must not contain '..'"},
        {[](auto& s) { s.after = "move"; }, "`after` must be archive, delete or keep, got 'move'"},
        {[](auto& s) { s.format = "xls"; }, "format must be csv, json, ndjson, xml, lines, fixed or raw, got 'xls'"},
    };
    for (const Case& c : cases) {
        SftpSource saved = source;
        c.change(source);
        PollReport report;
        auto r = poll(report);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        source = saved;
    }
    // A delivery the engine refuses ends the poll and leaves the file new.
    file("a.csv", "id\n1\n", now_secs() - 60);
    answer = [](const std::vector<json>&) {
        return Result<DeliveryTally>(fail("no deployed source serves sftp:orders"));
    };
    PollReport report;
    auto r = poll(report);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no deployed source serves sftp:orders");
    EXPECT_TRUE(ledger->sftp_files("orders", 5).value().empty());
}

// The process dies after the flow settled a file and before the ledger heard
// of it: the next poll delivers the file again, with the same keys.
TEST_F(SftpPollTest, KilledBetweenSettlementAndTheLedgerDeliversAgainWithTheSameKeys) {
    file("a.csv", "id\n1\n2\n", now_secs() - 60);
    const fs::path seen = dir / "first-delivery.json";
    // The fixture's pool threads wait inside a job of ours while the process
    // forks: a thread still starting, or between jobs, may hold the
    // allocator's lock, which the child would then inherit held, and hang on.
    std::latch pool_waiting(2);
    std::latch forked(1);
    for (int i = 0; i < 2; ++i) {
        boost::asio::post(runner.blocking(), [&] {
            pool_waiting.count_down();
            forked.wait();
        });
    }
    pool_waiting.wait();
    const pid_t child = ::fork();
    if (child != 0) forked.count_down();
    if (child == 0) {
        answer = [&](const std::vector<json>& r) {
            std::ofstream(seen) << json(r).dump();
            return Result<DeliveryTally>(DeliveryTally{std::nullopt, r.size(), 0, 0});
        };
        set_after_settlement_fault([] { ::_exit(9); });
        // Threads and SQLite connections do not cross a fork: the child
        // makes its own.
        remote_fs::testing::Runner own_runner;
        remote_fs::LocalDir own_store{dir / "root", own_runner.blocking()};
        auto own_ledger = conn_ledger::ConnLedger::open_file(dir.path()).value();
        PollReport report;
        PollParts parts{&own_store, source, env, *own_ledger, deliver(), report, own_runner.blocking()};
        (void)own_runner.run(poll_sftp_source(parts));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9) << "the fault point was not reached";
    EXPECT_TRUE(ledger->sftp_files("orders", 5).value().empty());

    PollReport report;
    ASSERT_TRUE(poll(report));
    ASSERT_EQ(batches.size(), 1u);
    const json first = json::parse(remote_fs::testing::file_text(seen));
    ASSERT_EQ(first.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(batches[0][i]["_sftp"]["key"], first[i]["_sftp"]["key"]);
    EXPECT_EQ(ledger->sftp_files("orders", 5).value().at(0).state, "done");
}

TEST(SftpFileMeta, TheEpochAndTimesBeyondTheCalendar) {
    auto meta = sftp_file_meta("s", "sample.csv", "/sample.csv", 0, 0, 1, 1);
    EXPECT_EQ(meta["mtime"], "1970-01-01T00:00:00Z");
    EXPECT_EQ(meta["key"], "/sample.csv|0|0|1");
    EXPECT_TRUE(sftp_file_meta("s", "f", "/f", 0, 253'402'300'800ULL, 1, 1)["mtime"].is_null());
    // A name in a legacy code page is shown with the replacement character,
    // so the record can be written as JSON; its key keeps the bytes apart,
    // or a dedupe node on it would drop the records of another file.
    auto legacy = sftp_file_meta("s", "caf\xE9.csv", "/in/caf\xE9.csv", 3, 0, 1, 1);
    EXPECT_EQ(legacy["file"], "caf\uFFFD.csv");
    EXPECT_EQ(legacy["path"], "/in/caf\uFFFD.csv");
    EXPECT_EQ(legacy["key"], "/in/caf\uFFFDE9.csv|3|0|1");
    EXPECT_NO_THROW((void)legacy.dump());
    EXPECT_NE(sftp_file_meta("s", "Auftr\xE4ge.csv", "/in/Auftr\xE4ge.csv", 120, 7, 1, 1)["key"],
              sftp_file_meta("s", "Auftr\xF6ge.csv", "/in/Auftr\xF6ge.csv", 120, 7, 1, 1)["key"]);
}

TEST(RecordSftpFailure, PendingUntilTheFifthAttemptAndAtMostTwentyNotes) {
    TempDir dir;
    auto ledger = conn_ledger::ConnLedger::open_file(dir.path()).value();
    PollReport report;
    report.notes.assign(19, "earlier");
    const remote_fs::RemoteEntry file{"a.csv", 10, 100, false};
    record_sftp_failure(*ledger, report, "s", file, "/in/a.csv", 3, "read failed");
    EXPECT_EQ(report.notes.back(), "a.csv: will retry (attempt 4 of 5): read failed");
    EXPECT_EQ(ledger->sftp_file("s", "/in/a.csv", 10, 100).value()->state, "pending");
    record_sftp_failure(*ledger, report, "s", file, "/in/a.csv", 4, "read failed");
    EXPECT_EQ(report.notes.size(), 20u);
    EXPECT_EQ(report.items_retry, 1u);
    EXPECT_EQ(report.items_failed, 1u);
    auto row = ledger->sftp_file("s", "/in/a.csv", 10, 100).value();
    EXPECT_EQ(row->state, "failed");
    EXPECT_EQ(row->attempts, 5);
    EXPECT_EQ(row->rows, 0);
    EXPECT_EQ(row->error, "read failed");
}

}  // namespace
}  // namespace kelm::pipeline::sftp_source
