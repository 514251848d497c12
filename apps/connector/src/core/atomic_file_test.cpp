#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "core/log_capture_test_support.hpp"

namespace kelm::core {
namespace {

namespace fs = std::filesystem;

// The real calls, each noted as "<call> <file>" where the file is "temp" for
// the temporary file, "dir" for the directory and else its name. It can end
// the process right after a given number of calls, as a crash there would,
// fail every open that creates a file, and write in small pieces so that a
// cut can fall between two of them.
class RecordingOps : public FileOps {
public:
    explicit RecordingOps(fs::path dir) : dir_(std::move(dir)) {}

    int open(const char* path, int flags, unsigned mode) override {
        if (create_errno && (flags & O_CREAT)) {
            errno = *create_errno;
            return -1;
        }
        if (dir_open_errno && name(path) == "dir") {
            note("open dir");
            errno = *dir_open_errno;
            return -1;
        }
        const int fd = FileOps::open(path, flags, mode);
        if (fd >= 0) files_[fd] = name(path);
        note("open " + name(path));
        return fd;
    }
    long write(int fd, const void* data, std::size_t size) override {
        if (write_errno && writes_done_++ >= writes_allowed) {
            note("write " + files_[fd] + " fails");
            errno = *write_errno;
            return -1;
        }
        const long n = FileOps::write(fd, data, std::min(size, max_write));
        note("write " + files_[fd]);
        return n;
    }
    int fsync(int fd) override {
        if (file_sync_errno && files_[fd] != "dir") {
            note("fsync " + files_[fd] + " fails");
            errno = *file_sync_errno;
            return -1;
        }
        if (dir_sync_errno && files_[fd] == "dir") {
            note("fsync dir");
            errno = *dir_sync_errno;
            return -1;
        }
        const int rc = FileOps::fsync(fd);
        note("fsync " + files_[fd]);
        return rc;
    }
    int close(int fd) override {
        const int rc = FileOps::close(fd);
        note("close " + files_[fd]);
        return rc;
    }
    int rename(const char* from, const char* to) override {
        const int rc = FileOps::rename(from, to);
        note("rename " + name(from) + " " + name(to));
        return rc;
    }
    int unlink(const char* path) override {
        const int rc = FileOps::unlink(path);
        note("unlink " + name(path));
        return rc;
    }

    std::vector<std::string> steps;
    // Calls after which the process ends; 0: never.
    std::size_t cut_after = 0;
    std::optional<int> create_errno;
    // The directory refuses to be opened, or synced, with this error.
    std::optional<int> dir_open_errno;
    std::optional<int> dir_sync_errno;
    std::size_t max_write = std::numeric_limits<std::size_t>::max();
    // Writes after the first `writes_allowed` fail with this error, and a
    // file's sync with `file_sync_errno`, as on a full disk.
    std::optional<int> write_errno;
    std::size_t writes_allowed = 0;
    std::optional<int> file_sync_errno;

private:
    std::string name(const fs::path& p) const {
        if (p == dir_) return "dir";
        const std::string file = p.filename().string();
        return file.find(".tmp.") != std::string::npos ? "temp" : file;
    }
    void note(std::string step) {
        steps.push_back(std::move(step));
        if (steps.size() == cut_after) ::_exit(0);
    }

    fs::path dir_;
    std::map<int, std::string> files_;
    std::size_t writes_done_ = 0;
};

class AtomicFileTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kelm-atomic-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void put(const fs::path& p, std::string_view content) {
        std::ofstream out(p, std::ios::binary);
        out << content;
    }
    // Names in the directory, so a leftover temporary file shows.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
};

TEST_F(AtomicFileTest, CreatesNewFileWithoutBackup) {
    const auto path = dir_ / "flow.json";
    ASSERT_TRUE(write_file_atomic(path, R"({"a":1})").has_value());
    EXPECT_EQ(read(path), R"({"a":1})");
    EXPECT_EQ(names(), std::vector<std::string>{"flow.json"});
}

TEST_F(AtomicFileTest, BackupDependsOnOldContent) {
    const struct {
        const char* old_content;
        bool backup;
        std::vector<std::string> files;
    } cases[] = {
        {R"({"version":1})", true, {"doc.json", "doc.json.bak"}},
        {"  [1, 2]\n", true, {"doc.json", "doc.json.bak"}},
        {R"({"version":1)", true, {"doc.json", "doc.json.corruptbak"}},
        {"not json at all", true, {"doc.json", "doc.json.corruptbak"}},
        {"", true, {"doc.json"}},
        {R"({"version":1})", false, {"doc.json"}},
    };
    for (const auto& c : cases) {
        for (const auto& name : names()) fs::remove(dir_ / name);
        const auto path = dir_ / "doc.json";
        put(path, c.old_content);
        ASSERT_TRUE(write_file_atomic(path, "new", {.backup = c.backup}).has_value());
        EXPECT_EQ(read(path), "new");
        EXPECT_EQ(names(), c.files) << c.old_content;
        if (c.files.size() == 2) {
            EXPECT_EQ(read(dir_ / c.files[1]), c.old_content);
        }
    }
}

TEST_F(AtomicFileTest, ReplacingTwiceRefreshesTheBackup) {
    const auto path = dir_ / "state.json";
    ASSERT_TRUE(write_file_atomic(path, "[1]").has_value());
    ASSERT_TRUE(write_file_atomic(path, "[2]").has_value());
    ASSERT_TRUE(write_file_atomic(path, "[3]").has_value());
    EXPECT_EQ(read(path), "[3]");
    EXPECT_EQ(read(dir_ / "state.json.bak"), "[2]");
}

TEST_F(AtomicFileTest, ModeAppliesToFileAndBackup) {
    const auto path = dir_ / "secrets.json";
    const mode_t old_umask = ::umask(022);
    ASSERT_TRUE(write_file_atomic(path, "{}", {.mode = 0600}).has_value());
    ASSERT_TRUE(write_file_atomic(path, R"({"k":"v"})", {.mode = 0600}).has_value());
    ASSERT_TRUE(write_file_atomic(dir_ / "plain.txt", "x").has_value());
    ::umask(old_umask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ / "secrets.json.bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ / "plain.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A backup is never wider than the file it copies: a service run with umask
// 077 keeps its previous flow document from other local users too, and an
// older backup with wider bits is narrowed.
TEST_F(AtomicFileTest, TheBackupIsNeverWiderThanTheFileItCopies) {
    const struct {
        const char* what;
        mode_t umask;
        unsigned mode;
        mode_t expected;
    } cases[] = {
        {"umask 077, default mode", 077, 0644, 0600},
        {"umask 027, default mode", 027, 0644, 0640},
        {"umask 022, default mode", 022, 0644, 0644},
        {"umask 022, secret mode", 022, 0600, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir_ / "flow.json";
        const auto backup = dir_ / "flow.json.bak";
        std::filesystem::remove(path);
        put(backup, "[0]");
        std::filesystem::permissions(backup, std::filesystem::perms(0666));
        const mode_t old_umask = ::umask(c.umask);
        ASSERT_TRUE(write_file_atomic(path, "[1]", {.mode = c.mode}).has_value());
        ASSERT_TRUE(write_file_atomic(path, "[2]", {.mode = c.mode}).has_value());
        ::umask(old_umask);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.expected);
        ASSERT_EQ(::stat(backup.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.expected);
        EXPECT_EQ(read(backup), "[1]");
    }
}

// Nor is the new file wider than the one it replaces: a file its operator
// narrowed stays narrowed, and the mode asked for still narrows further.
TEST_F(AtomicFileTest, TheNewFileIsNeverWiderThanTheFileItReplaces) {
    const struct {
        const char* what;
        std::optional<unsigned> existing;
        unsigned mode;
        mode_t expected;
    } cases[] = {
        {"narrowed to the owner", 0600, 0644, 0600},
        {"narrowed to the group", 0640, 0644, 0640},
        {"a secret over a wider file", 0644, 0600, 0600},
        {"no file yet", std::nullopt, 0644, 0644},
    };
    const mode_t old_umask = ::umask(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir_ / "vars.json";
        std::filesystem::remove(path);
        if (c.existing) {
            put(path, "{}");
            std::filesystem::permissions(path, std::filesystem::perms(*c.existing));
        }
        const auto written = write_file_atomic(path, R"({"A":"1"})", {.mode = c.mode});
        EXPECT_TRUE(written.has_value());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.expected);
    }
    ::umask(old_umask);
}

TEST_F(AtomicFileTest, WritesLargeAndBinaryContent) {
    std::string content(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
    const auto path = dir_ / "blob";
    ASSERT_TRUE(write_file_atomic(path, content).has_value());
    EXPECT_EQ(read(path), content);
}

TEST_F(AtomicFileTest, ConcurrentWritersNeverMixContent) {
    // Each writer has its own temporary file, so the path always holds one
    // writer's complete text.
    const auto path = dir_ / "shared.json";
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            const std::string content(4096, static_cast<char>('a' + w));
            for (int i = 0; i < 25; ++i) {
                if (!write_file_atomic(path, content, {.backup = false})) ++failures;
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string final_content = read(path);
    ASSERT_EQ(final_content.size(), 4096u);
    EXPECT_EQ(final_content.find_first_not_of(final_content[0]), std::string::npos);
    EXPECT_EQ(names(), std::vector<std::string>{"shared.json"});
}

TEST_F(AtomicFileTest, MissingDirectoryFails) {
    const auto path = dir_ / "absent" / "flow.json";
    auto r = write_file_atomic(path, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find((dir_ / "absent" / "flow.json").string()), std::string::npos) << r.error().message;
    ASSERT_EQ(r.error().causes.size(), 1u);
    EXPECT_EQ(r.error().causes[0], "No such file or directory");
    EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(AtomicFileTest, FailedRenameKeepsOldContentAndRemovesTemporaryFile) {
    // A non-empty directory at the path cannot be replaced by a file.
    const auto path = dir_ / "target";
    fs::create_directory(path);
    put(path / "inside", "old");
    auto r = write_file_atomic(path, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("could not replace"), std::string::npos) << r.error().message;
    EXPECT_FALSE(r.error().causes.empty());
    EXPECT_EQ(names(), std::vector<std::string>{"target"});
    EXPECT_EQ(read(path / "inside"), "old");
}

TEST_F(AtomicFileTest, ReadOnlyDirectoryKeepsOldContent) {
    // Every file the writer would create is refused, as in a directory
    // without write permission, whoever runs the test.
    const auto path = dir_ / "flow.json";
    put(path, R"({"old":true})");
    RecordingOps ops(dir_);
    ops.create_errno = EACCES;
    auto r = write_file_atomic(path, R"({"new":true})", {.ops = &ops});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("could not create a temporary file for '" + path.string() + "'"),
              std::string::npos)
        << r.error().message;
    EXPECT_EQ(r.error().causes, std::vector<std::string>{"Permission denied"});
    EXPECT_EQ(read(path), R"({"old":true})");
    EXPECT_EQ(names(), std::vector<std::string>{"flow.json"});
}

TEST_F(AtomicFileTest, StepsRunInDurableOrder) {
    // The temporary file is whole and synced before it takes the name, and
    // the directory is synced after: a power cut at any point leaves the
    // old or the new content under the name.
    const auto path = dir_ / "state.json";
    put(path, "[1]");
    RecordingOps ops(dir_);
    ops.max_write = 4;
    ASSERT_TRUE(write_file_atomic(path, "[1234567890]", {.ops = &ops}).has_value());
    EXPECT_EQ(ops.steps, (std::vector<std::string>{
                             "open state.json.bak", "write state.json.bak", "close state.json.bak",  //
                             "open temp", "write temp", "write temp", "write temp", "fsync temp", "close temp",
                             "rename temp state.json",  //
                             "open dir", "fsync dir", "close dir"}));
    EXPECT_EQ(read(path), "[1234567890]");
}

TEST_F(AtomicFileTest, AFolderThatCannotBeSyncedAfterTheRenameIsOnlyAWarning) {
    // Past the rename the new content is what readers see: a failure then
    // would make callers undo a change that took effect.
    const struct {
        const char* what;
        std::optional<int> open_errno;
        std::optional<int> sync_errno;
        std::string warning;
    } cases[] = {
        {"sync refused", std::nullopt, EINVAL, "sync {}: Invalid argument"},
        {"open refused", EACCES, std::nullopt, "open {}: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir_ / "vars.json";
        put(path, "{}");
        RecordingOps ops(dir_);
        ops.dir_open_errno = c.open_errno;
        ops.dir_sync_errno = c.sync_errno;
        test_support::LogCapture log("kelm_loom::storage");
        const auto r = write_file_atomic(path, R"({"a":1})", {.backup = false, .ops = &ops});
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(read(path), R"({"a":1})");
        EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                                   "warning: {} is replaced, but its folder could not be synced ({})", path.string(),
                                   fmt::format(fmt::runtime(c.warning), dir_.string()))});
        EXPECT_EQ(names(), std::vector<std::string>{"vars.json"});
    }
}

TEST_F(AtomicFileTest, CrashAfterAnyStepLeavesOldOrWholeNewContent) {
    // A child writes and ends itself right after the n-th call, for every
    // n; the name holds the old content until the rename and the whole new
    // content from then on.
    const auto path = dir_ / "state.json";
    const std::string old_content = R"({"old":")" + std::string(100, 'o') + "\"}";
    const std::string new_content = R"({"new":")" + std::string(200, 'n') + "\"}";
    RecordingOps full_run(dir_);
    full_run.max_write = 64;
    put(path, old_content);
    ASSERT_TRUE(write_file_atomic(path, new_content, {.backup = false, .ops = &full_run}).has_value());
    // Without a rename the old content must stay under the name to the end.
    const auto renamed = std::find(full_run.steps.begin(), full_run.steps.end(), "rename temp state.json");
    const auto rename_step = static_cast<std::size_t>(renamed - full_run.steps.begin()) + 1;

    for (std::size_t cut = 1; cut <= full_run.steps.size(); ++cut) {
        SCOPED_TRACE("cut after " + full_run.steps[cut - 1] + " (step " + std::to_string(cut) + ")");
        for (const auto& name : names()) fs::remove(dir_ / name);
        put(path, old_content);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RecordingOps ops(dir_);
            ops.max_write = 64;
            ops.cut_after = cut;
            (void)write_file_atomic(path, new_content, {.backup = false, .ops = &ops});
            ::_exit(1);  // the cut never came
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read(path), cut < rename_step ? old_content : new_content);
        // What a cut leaves beside it is known for the target's temporary.
        for (const auto& name : names())
            if (name != "state.json") EXPECT_EQ(atomic_write_target(name), "state.json") << name;
    }
}

TEST(AtomicWriteTarget, NamesOnlyTheWritersOwnTemporaryFiles) {
    const struct {
        const char* name;
        std::optional<std::string_view> target;
    } cases[] = {
        {"flow.json.tmp.0123456789abcdef", "flow.json"},
        {"a.tmp.b.tmp.00000000000000ff", "a.tmp.b"},
        {"flow.json", std::nullopt},
        {".tmp.0123456789abcdef", std::nullopt},
        {"flow.json.tmp.0123456789ABCDEF", std::nullopt},
        {"flow.json.tmp.0123456789abcde", std::nullopt},
        {"flow.json.tmp.0123456789abcdefa", std::nullopt},
        {"flow.json.tmp.0123456789abcdeg", std::nullopt},
        {"flow.json.tmp", std::nullopt},
        {"flow.json-tmp.0123456789abcdef", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(atomic_write_target(c.name), c.target) << c.name;
}

TEST_F(AtomicFileTest, KilledWriterLeavesOldOrNewContentNeverTorn) {
    // A child replaces the file over and over with two large contents and is
    // killed at random moments; whatever step it was in, the path must hold
    // one of the two complete contents.
    const auto path = dir_ / "state.json";
    const std::string first = "[\"" + std::string(512 * 1024, 'a') + "\"]";
    const std::string second = "[\"" + std::string(300 * 1024, 'b') + "\"]";
    ASSERT_TRUE(write_file_atomic(path, first).has_value());
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 20000);
    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (std::uint64_t i = 0;; ++i) (void)write_file_atomic(path, (i % 2 == 0) ? second : first);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string now = read(path);
        ASSERT_TRUE(now == first || now == second) << "round " << round << ": torn file of " << now.size() << " bytes";
    }
}

TEST_F(AtomicFileTest, AnExclusiveCreateThatFailsLeavesNoFile) {
    struct Case {
        const char* name;
        std::function<void(RecordingOps&)> fault;
        const char* reason;
    };
    const Case cases[] = {
        {"a write past the first piece",
         [](RecordingOps& ops) {
             ops.max_write = 4;
             ops.write_errno = ENOSPC;
             ops.writes_allowed = 1;
         },
         "No space left on device"},
        {"the sync", [](RecordingOps& ops) { ops.file_sync_errno = EIO; }, "Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_ / "signing.key";
        RecordingOps ops(dir_);
        c.fault(ops);
        auto r = create_file_exclusive(path, "a key of some length\n", 0600, &ops);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.reason);
        EXPECT_FALSE(fs::exists(path));
        // Nothing stands in the way of the next try.
        ASSERT_TRUE(create_file_exclusive(path, "a key of some length\n", 0600));
        EXPECT_EQ(read(path), "a key of some length\n");
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        fs::remove(path);
    }
    // Something already there is never touched.
    put(dir_ / "taken.key", "old");
    auto taken = create_file_exclusive(dir_ / "taken.key", "new", 0600);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().message, "File exists");
    EXPECT_EQ(read(dir_ / "taken.key"), "old");
}

}  // namespace
}  // namespace kelm::core
