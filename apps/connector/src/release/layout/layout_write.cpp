/*
 * Brings a directory in line with the set of files that layout_files builds in memory.
 * write_layout refuses links, sweeps out leftover temporaries, replaces the files whose bytes
 * differ and only then removes stale ones, using the paths it gathered while writing. Files are
 * replaced one by one, so an error midway leaves the earlier ones already new and the stale ones
 * still there.
 */
#include "release/layout/layout_write.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/text_file.hpp"
#include "release/layout/layout_files.hpp"
#include "release/layout/layout_links.hpp"

namespace kelm::release::layout {
namespace {

namespace fs = std::filesystem;

// The suffix decides what belongs to the layout: `lookups/shifts.schema.json` does,
// `lookups/rows.json` does not. read_layout lists the same folders with the same suffixes, so a
// change here needs one there.
constexpr std::pair<const char*, const char*> kLayoutDirs[] = {
    {"flows", ".json"}, {"catalogue", ".json"}, {"lookups", ".schema.json"}};
constexpr std::string_view kRootFiles[] = {"document.json", "vars.example.json", "apps.json"};

// Folds A to Z only; the other bytes of a UTF-8 path stay as they are.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

Result<void> refuse_links(const fs::path& root, const LayoutFiles& files) {
    if (auto r = refuse_layout_links(root); !r) return r;
    // The fixed names were checked above; this loop finds a link at a single file, such as
    // `flows/main.json` in a real `flows` folder.
    for (const auto& [path, bytes] : files)
        if (is_symlink_at(root / path)) return fail((root / path).string() + " is a symbolic link; refused");
    return {};
}

// A file that cannot be read, such as a missing one, counts as different and so gets written.
bool same_content(const fs::path& path, const std::string& bytes) {
    const auto have = core::read_file_bytes(path.string());
    return have && *have == bytes;
}

Result<void> io_failure(std::string what, const fs::path& path, const std::error_code& ec) {
    Error e(std::move(what) + " " + path.string());
    e.caused_by(ec.message());
    return fail(std::move(e));
}

Result<void> remove_stale(const fs::path& root, const std::set<std::string>& written) {
    for (const auto& [dir, suffix] : kLayoutDirs) {
        std::error_code ec;
        fs::directory_iterator it(root / dir, ec);
        // A missing folder, as when there are no definitions, has nothing to remove.
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const auto status = it->symlink_status(ec);
            if (ec) return io_failure("cannot list", root / dir, ec);
            if (fs::is_directory(status) || fs::is_symlink(status)) continue;
            const std::string name = it->path().filename().string();
            if (!name.ends_with(suffix)) continue;
            // `written` holds lower-cased paths. Where the file system ignores case,
            // `flows/MAIN.json` can be the very file just written as `flows/main.json`, and
            // removing it would lose the new content.
            if (written.contains(lower_ascii(std::string(dir) + "/" + name))) continue;
            // remove returns false without an error when the file is already gone, which is no
            // failure.
            if (!fs::remove(it->path(), ec) && ec) return io_failure("cannot remove", it->path(), ec);
        }
        if (ec) return io_failure("cannot list", root / dir, ec);
        // Only succeeds when the directory ended up empty.
        fs::remove(root / dir, ec);
    }
    // Of the root files, only apps.json is removed when this write did not produce it.
    if (!written.contains("apps.json")) {
        std::error_code ec;
        const fs::path apps = root / "apps.json";
        if (!fs::is_directory(fs::symlink_status(apps, ec)) && !fs::remove(apps, ec) && ec &&
            ec != std::errc::no_such_file_or_directory)
            return io_failure("cannot remove", apps, ec);
    }
    return {};
}

// A kill during an earlier write leaves a layout file's temporary beside it,
// which `git add -A` of the folder would commit. Deploys write one at a time,
// so none of these belongs to a write still running.
Result<void> remove_leftover_temporaries(const fs::path& root) {
    const auto sweep = [](const fs::path& dir, auto&& is_layout_file) -> Result<void> {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return {};
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            const std::string name = it->path().filename().string();
            // For `main.json.tmp.0123456789abcdef` the target is `main.json`, which is then tested
            // as a layout name. `main.json.tmp.draft` is not taken for a temporary and stays.
            const auto target = core::atomic_write_target(name);
            if (!target || !is_layout_file(*target)) continue;
            if (!fs::remove(it->path(), ec) && ec) return io_failure("cannot remove", it->path(), ec);
        }
        if (ec) return io_failure("cannot list", dir, ec);
        return {};
    };
    // At the root whole names must match, so a temporary of `notes.md` is left alone. In the
    // folders the suffix is enough, which also takes temporaries of flows that no longer exist.
    const auto at_root = [](std::string_view target) {
        return std::find(std::begin(kRootFiles), std::end(kRootFiles), target) != std::end(kRootFiles);
    };
    if (auto r = sweep(root, at_root); !r) return r;
    for (const auto& [dir, suffix] : kLayoutDirs) {
        const std::string_view ending = suffix;
        if (auto r = sweep(root / dir, [ending](std::string_view target) { return target.ends_with(ending); }); !r)
            return r;
    }
    return {};
}

}  // namespace

Result<void> write_layout(const fs::path& root, const pipeline::model::FlowDoc& doc, const versions::Defs& defs,
                          const std::vector<std::string>& var_names) {
    // Built in full before the directory is touched, so a document that is refused here changes
    // nothing on disk.
    auto files = layout_files(doc, defs, var_names);
    if (!files) return fail(std::move(files.error()));
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return io_failure("cannot create", root, ec);
    // Has to come before the sweep and the writes, since both would go through a linked folder.
    if (auto r = refuse_links(root, *files); !r) return r;
    if (auto r = remove_leftover_temporaries(root); !r) return r;

    std::set<std::string> written;
    for (const auto& [relative, bytes] : *files) {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return io_failure("cannot create", path.parent_path(), ec);
        // Recorded before the comparison, because an unchanged file must be in the set too or
        // remove_stale would delete it.
        written.insert(lower_ascii(relative));
        if (same_content(path, bytes)) continue;
        // No `.bak` beside it: the repository must hold only layout files.
        if (auto r = core::write_file_atomic(path, bytes, {.backup = false}); !r) return r;
    }
    return remove_stale(root, written);
}

}  // namespace kelm::release::layout
