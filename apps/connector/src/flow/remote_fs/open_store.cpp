/*
 * Picks the store behind one connection and hands it back through the `RemoteFs` interface. With
 * the mock on, the folder name is checked first, then the data directory, and only then is the
 * folder created on the blocking pool. Otherwise the texts the connection refers to are prefetched
 * before the SSH connect begins.
 */
#include "flow/remote_fs/open_store.hpp"

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "flow/node_env/prefetch_secrets.hpp"
#include "flow/records/on_pool.hpp"
#include "flow/remote_fs/local_dir.hpp"
#include "flow/remote_fs/ssh_connect.hpp"

namespace kelm::pipeline::remote_fs {
namespace {

// The name becomes one path component: with '/' outside the accepted set and a leading '.'
// refused, neither "a/b" nor ".." can lead out of the mock folder.
bool valid_mock_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

boost::asio::awaitable<OpenResult<std::unique_ptr<RemoteFs>>> open_remote_fs(const sftp::SftpConn& conn,
                                                                             std::string_view key,
                                                                             const StoreContext& context) {
    if (conn.uses_mock()) {
        const std::string name(conn.mock_key(key));
        if (!valid_mock_name(name))
            co_return open_failed(
                fmt::format("mock sftp key '{}' must be 1-64 letters, digits, '-', '_' or '.'", name));
        if (!context.data_dir) co_return open_failed("mock sftp needs a data directory");
        const std::filesystem::path root = *context.data_dir / "mock" / "sftp" / name;
        // `root` is captured by copy because the coroutine needs its own again for `LocalDir`. A
        // folder that already exists is no error, so repeated opens share its content.
        auto job = [root]() -> Result<void> {
            std::error_code ec;
            std::filesystem::create_directories(root, ec);
            if (ec) return fail(fmt::format("mock sftp directory {}: {}", root.string(), ec.message()));
            return {};
        };
        auto made = co_await records::on_pool(context.blocking, std::move(job));
        if (!made) co_return open_failed(std::move(made.error().message));
        co_return std::make_unique<LocalDir>(root, context.blocking);
    }
    // Owned copies, kept in the coroutine's frame while the prefetch is awaited.
    std::vector<std::string> texts;
    for (auto text : conn.ref_values()) texts.emplace_back(text);
    co_await node_env::prefetch_secrets(context.env, texts);
    auto session = co_await ssh_connect(context.env, conn);
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return std::unique_ptr<RemoteFs>(std::move(*session));
}

}  // namespace kelm::pipeline::remote_fs
