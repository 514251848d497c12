/*
 * Exercises the runtime printer file against a real directory: its exact text, the forms accepted
 * on reading, the handling of unusable files, concurrent edits and failed saves. The fixture gives
 * each test its own directory and helpers that write and read raw bytes, so the tests can compare
 * files exactly. Log capture on the registry's logger name shows which reads are silent and which
 * report an error.
 */
#include "printer/registry/runtime_printers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/atomic_file_test_support.hpp"
#include "core/log_capture_test_support.hpp"

namespace kelm::printer {
namespace {

// The directory name joins the process id and the test name, so tests running in parallel
// processes do not share files.
class RuntimeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("kelm-runtime-printers-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left behind.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path file() const { return dir_ / "printers.runtime.json"; }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a test reads it. Binary mode keeps the bytes exact.
    void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
    std::string read(const std::filesystem::path& p) const {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
};

PrinterConfig printer(const std::string& json) {
    return PrinterConfig::from_json_text(json).value();
}

// Pins the layout byte for byte. The ids go in as z1, gone, s1 and come out as gone, s1, z1,
// because the map sorts them.
TEST_F(RuntimeFileTest, TheFileHasItsExactLayout) {
    EXPECT_EQ(runtime_printers_text({}), "{\n  \"printers\": {}\n}");

    RuntimePrinters set;
    // The members are given out of file order on purpose: `name` comes last here but second in the
    // output, and `fields` turns from b, a into a, b.
    set["z1"] =
        printer(R"({"id":"z1","protocol":"zebra","line":"L1","transport":{"kind":"tcp","host":"h","port":9100},)"
                R"("fields":{"b":"2","a":"1"},"verify":{"method":"printer"},"name":"Zé"})");
    set["gone"] = std::nullopt;
    set["s1"] = printer(R"({"id":"s1","protocol":"markem_imaje","transport":{"kind":"serial","path":"/dev/ttyS0"}})");
    // Defaults are written out, such as `baud` 9600 and `timeout_ms` 3000, while s1 shows that an
    // unset `name`, `line` or `verify` is omitted.
    EXPECT_EQ(runtime_printers_text(set), R"({
  "printers": {
    "gone": null,
    "s1": {
      "id": "s1",
      "enabled": true,
      "transport": {
        "kind": "serial",
        "path": "/dev/ttyS0",
        "baud": 9600,
        "data_bits": 8,
        "parity": "none",
        "stop_bits": 1,
        "flow_control": "none"
      },
      "protocol": "markem_imaje",
      "head": 1,
      "jet": 1,
      "enq": true,
      "timeout_ms": 3000,
      "connect_timeout_ms": 5000
    },
    "z1": {
      "id": "z1",
      "name": "Zé",
      "line": "L1",
      "enabled": true,
      "transport": {
        "kind": "tcp",
        "host": "h",
        "port": 9100
      },
      "protocol": "zebra",
      "drive": "E:",
      "precheck": true,
      "confirm": false,
      "confirm_timeout_ms": 30000,
      "confirm_poll_ms": 500,
      "fields": {
        "a": "1",
        "b": "2"
      },
      "timeout_ms": 3000,
      "connect_timeout_ms": 5000,
      "verify": {
        "method": "printer",
        "window_ms": 10000
      }
    }
  }
})");
}

TEST_F(RuntimeFileTest, ASavedSetReadsBackTheSameAndLeavesNoTemporaryFile) {
    RuntimePrinters set;
    set["a"] = printer(R"({"id":"a","protocol":"ascii","transport":{"kind":"tcp","host":"h","port":1},"ack":"OK"})");
    set["b"] = std::nullopt;
    ASSERT_TRUE(save_runtime_printers(file(), set).has_value());
    // The comparison covers the removed printer as well: "b" must come back as an id without a
    // definition, not vanish.
    EXPECT_EQ(read_runtime_printers(file()), set);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "printers.runtime.json.tmp"));
    // Without a path nothing is written and nothing is read.
    EXPECT_TRUE(save_runtime_printers(std::nullopt, set).has_value());
    EXPECT_TRUE(read_runtime_printers(std::nullopt).empty());
}

// Each form must load without a log line. A repeated printer id is accepted here, whereas a
// repeated `printers` key is refused in the next test.
TEST_F(RuntimeFileTest, AcceptedFormsOfTheFile) {
    const std::string a = R"({"id":"a","protocol":"tsc","transport":{"kind":"tcp","host":"h","port":1}})";
    const std::string a2 = R"({"id":"a","protocol":"sato","transport":{"kind":"tcp","host":"h","port":1}})";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"empty object", "{}", {}},
        {"another member", R"({"other": 1, "printers": {"a": )" + a + "}}", {"a"}},
        {"removal marker", R"({"printers": {"x": null}})", {"x"}},
        {"array form", "[{\"a\": " + a + "}]", {"a"}},
        {"empty array", "[]", {}},
        {"the later of one id", R"({"printers": {"a": )" + a + ", \"a\": " + a2 + "}}", {"a"}},
    };
    for (const auto& c : cases) {
        core::test_support::LogCapture log("kelm_loom::printer::registry");
        write(c.text);
        const auto set = read_runtime_printers(file());
        std::vector<std::string> ids;
        // Ids are collected even where the value is empty, so the removal marker case yields "x".
        for (const auto& [id, _] : set) ids.push_back(id);
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_TRUE(log.lines().empty()) << c.what;
    }
    // The ids alone cannot tell which of two equal entries won, so the protocol is checked: `tsc`
    // comes first, `sato` later, and `sato` must remain.
    write(R"({"printers": {"a": )" + a + ", \"a\": " + a2 + "}}");
    EXPECT_EQ(read_runtime_printers(file()).at("a")->protocol_kind(), proto::PrinterProtocol::sato);
}

// Each unusable text must give an empty set, exactly one log line and an untouched original. The
// text that is not UTF-8 is the one case without a copy, since it is refused before parsing; the
// byte FF matches none of the lead byte patterns.
TEST_F(RuntimeFileTest, AnUnusableFileIsIgnoredLoggedAndCopiedAside) {
    struct Case {
        const char* what;
        std::string text;
        std::string logged;
        bool copied;
    };
    const Case cases[] = {
        {"duplicate printers key", R"({"printers": {}, "printers": {}})", "duplicate field `printers`", true},
        {"invalid json", "{\"printers\": ", "is unreadable (", true},
        {"empty file", "", "is unreadable (", true},
        {"a printer its reader refuses", R"({"printers": {"a": {"id": "a"}}})", "missing field `transport`", true},
        {"a number in place of a printer", R"({"printers": {"a": 3}})", "is unreadable (", true},
        {"not UTF-8", "{\"printers\": {\"\xff\": null}}", "cannot read ", false},
    };
    for (const auto& c : cases) {
        // Without this, a copy left by the previous case would satisfy the check for this one.
        std::filesystem::remove(dir_ / "printers.runtime.json.bad");
        core::test_support::LogCapture log("kelm_loom::printer::registry");
        write(c.text);
        EXPECT_TRUE(read_runtime_printers(file()).empty()) << c.what;
        // Asserted rather than expected, because the lines below index the first log entry.
        ASSERT_EQ(log.lines().size(), 1u) << c.what;
        EXPECT_NE(log.lines()[0].find(c.logged), std::string::npos) << c.what << ": " << log.lines()[0];
        EXPECT_EQ(std::filesystem::exists(dir_ / "printers.runtime.json.bad"), c.copied) << c.what;
        if (c.copied) {
            EXPECT_EQ(read(dir_ / "printers.runtime.json.bad"), c.text) << c.what;
            EXPECT_NE(log.lines()[0].find("; ignoring it (copied to "), std::string::npos) << c.what;
        }
        EXPECT_EQ(read(file()), c.text) << c.what;
    }
    // A missing file is the normal state before the first edit, so it must give an empty set
    // without logging.
    core::test_support::LogCapture log("kelm_loom::printer::registry");
    std::filesystem::remove(file());
    EXPECT_TRUE(read_runtime_printers(file()).empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RuntimeFileTest, TwoConcurrentEditsAreBothSaved) {
    RuntimePrinterSet set(file(), {});
    auto put = [&set](std::string id) {
        // The sleep happens inside the change, after the copy of the set was taken. If the lock
        // did not cover the copy, both edits could start from the empty set and the later save
        // would hold just one of p1 and p2.
        return set.edit([id](RuntimePrinters& s) -> Result<void> {
            s[id] =
                printer(R"({"id":")" + id + R"(","protocol":"zebra","transport":{"kind":"tcp","host":"h","port":1}})");
            // Widen the window in which an unguarded writer would lose the other edit.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return {};
        });
    };
    Result<void> r1, r2;
    std::thread t1([&] { r1 = put("p1"); });
    std::thread t2([&] { r2 = put("p2"); });
    // Each thread writes its own result, and both joins come before either result is read.
    t1.join();
    t2.join();
    ASSERT_TRUE(r1.has_value() && r2.has_value());
    const auto stored = read_runtime_printers(file());
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored, set.snapshot());
}

TEST_F(RuntimeFileTest, AFailedSaveReportsTheIoErrorAndKeepsTheOldFile) {
    RuntimePrinters one{{"x", std::nullopt}};
    ASSERT_TRUE(save_runtime_printers(file(), one).has_value());
    // A directory in the file's place makes the replace fail.
    const auto blocked = dir_ / "blocked.json";
    // A file cannot be renamed over a directory, so this save fails without any injected error.
    std::filesystem::create_directories(blocked / "inside");
    RuntimePrinterSet set(blocked, one);
    auto r = set.edit([](RuntimePrinters& s) -> Result<void> {
        s["y"] = std::nullopt;
        return {};
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message.empty());
    // "y" was added to the copy alone; since the save failed, the set must still equal `one`.
    EXPECT_EQ(set.snapshot(), one);

    // A failed rename keeps the old document whole and no temporary file.
    core::testing::FailingRename ops;
    auto failed = save_runtime_printers(file(), RuntimePrinters{{"y", std::nullopt}}, &ops);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().chain().find("Input/output error"), std::string::npos) << failed.error().chain();
    EXPECT_EQ(read_runtime_printers(file()), one);
    // The two entries are `printers.runtime.json` and `blocked.json`; the iterator does not
    // descend, so `inside` is not counted. A leftover temporary file would make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 2);
}

}  // namespace
}  // namespace kelm::printer
