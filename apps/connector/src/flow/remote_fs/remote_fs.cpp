/*
 * Path helpers and the default `RemoteFs` methods for stores with nothing better of their own.
 * `stat_file` works through the store's `list_dir`, and `hidden_sibling` builds its result with
 * `join_remote_path`. Paths are handled as plain text split at the last '/'.
 */
#include "flow/remote_fs/remote_fs.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include <fmt/format.h>

namespace kelm::pipeline::remote_fs {

std::string join_remote_path(std::string_view dir, std::string_view name) {
    if (dir.empty() || dir == ".") return std::string(name);
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // A `dir` of "/" is empty by now, so "/" and "a" still give "/a".
    std::string out(dir);
    out += '/';
    out += name;
    return out;
}

// "in/a.csv" lists "in", "/a.csv" lists "/" and "a.csv" lists ".". A failed listing is passed on
// as an error, not as an absent file, and a directory of that name counts as none.
boost::asio::awaitable<Result<std::optional<RemoteEntry>>> RemoteFs::stat_file(std::string path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto listed = co_await list_dir(dir);
    if (!listed) co_return fail(std::move(listed.error()));
    for (auto& entry : *listed)
        if (!entry.is_dir && entry.name == name) co_return std::optional<RemoteEntry>(std::move(entry));
    co_return std::optional<RemoteEntry>();
}

boost::asio::awaitable<Result<std::string>> RemoteFs::resolved_dir(std::string dir) {
    co_return dir;
}

std::string random_hex8() {
    std::array<unsigned char, 4> bytes{};
    std::size_t got = 0;
    // `getrandom` may be interrupted by a signal, hence the retry on EINTR.
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            break;
    }
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string hidden_sibling(std::string_view path, std::string_view hex8, std::string_view suffix) {
    const auto slash = path.rfind('/');
    std::string_view dir = ".";
    std::string_view file = path;
    if (slash != std::string_view::npos) {
        dir = slash == 0 ? std::string_view("/") : path.substr(0, slash);
        file = path.substr(slash + 1);
    }
    // "/a.csv" with "0011aabb" and ".part" gives "/.a.csv.0011aabb.part"; without the slash, the
    // "." directory vanishes in the join.
    std::string name = fmt::format(".{}.{}{}", file, hex8, suffix);
    return join_remote_path(dir, name);
}

}  // namespace kelm::pipeline::remote_fs
