/*
 * Drives `open_remote_fs` with the mock on, so no SSH connection is attempted. A table pairs a
 * service name and a key with either the expected folder or the expected message. One runner,
 * context and temporary directory serve every case, and a last call drops the data directory.
 */
#include "flow/remote_fs/open_store.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/remote_fs/local_dir.hpp"
#include "flow/remote_fs/remote_fs_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::remote_fs {
namespace {

namespace fs = std::filesystem;

TEST(OpenStore, TheMockFolderIsNamedByTheServiceOrTheKey) {
    secrets::testing::TempDir dir;
    testing::Runner runner;
    node_env::HttpEnv env;
    StoreContext context{env, dir.path(), runner.blocking()};
    sftp::SftpConn conn;
    conn.mock = true;
    struct Case {
        std::optional<std::string> service;
        std::string key;
        std::string outcome;  // the folder, or the message
    };
    // Exactly 64 characters, the longest name accepted; the case that appends one more "n" makes
    // 65 and must fail.
    const std::string long_name(64, 'n');
    // A service of blanks counts as absent and gives way to the key, while " a" is taken with its
    // space and refused. Two cases end in "orders", so the second opens a folder that already
    // exists.
    const std::vector<Case> cases = {
        {"partner-1", "orders", "partner-1"},
        {std::nullopt, "orders", "orders"},
        {"   ", "orders", "orders"},
        {long_name, "x", long_name},
        {long_name + "n", "x", "mock sftp key '" + long_name + "n' must be 1-64 letters, digits, '-', '_' or '.'"},
        {std::nullopt, "", "mock sftp key '' must be 1-64 letters, digits, '-', '_' or '.'"},
        {".hidden", "x", "mock sftp key '.hidden' must be 1-64 letters, digits, '-', '_' or '.'"},
        {" a", "x", "mock sftp key ' a' must be 1-64 letters, digits, '-', '_' or '.'"},
        {"a/b", "x", "mock sftp key 'a/b' must be 1-64 letters, digits, '-', '_' or '.'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        conn.mock_service = c.service;
        auto store = runner.run(open_remote_fs(conn, c.key, context));
        // The outcome's own prefix tells which kind of case this is; no accepted folder name could
        // start so, since spaces are refused.
        if (c.outcome.starts_with("mock sftp key")) {
            ASSERT_FALSE(store);
            EXPECT_EQ(store.error().message, c.outcome);
            EXPECT_FALSE(store.error().transient);
            continue;
        }
        ASSERT_TRUE(store) << store.error().message;
        auto* local = dynamic_cast<LocalDir*>(store->get());
        ASSERT_NE(local, nullptr);
        EXPECT_EQ(local->root(), dir / "mock" / "sftp" / c.outcome);
        EXPECT_TRUE(fs::is_directory(local->root()));
    }
    StoreContext no_data{env, std::nullopt, runner.blocking()};
    // The last case left "a/b" behind, which would fail the name check before the missing data
    // directory is noticed.
    conn.mock_service.reset();
    auto none = runner.run(open_remote_fs(conn, "orders", no_data));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "mock sftp needs a data directory");
    EXPECT_FALSE(none.error().transient);
}

}  // namespace
}  // namespace kelm::pipeline::remote_fs
