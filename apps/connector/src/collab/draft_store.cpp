#include "collab/draft_store.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "collab/draft_doc.hpp"
#include "collab/draft_file.hpp"
#include "collab/room.hpp"
#include "core/atomic_file.hpp"
#include "core/module_logger.hpp"
#include "pipeline/model/flow_doc.hpp"

namespace kelm::collab {
namespace {

std::shared_ptr<spdlog::logger> store_log() {
    static const auto log = core::module_logger("kelm_loom::collab");
    return log;
}

// The file's text, none when it does not exist, or the reason it cannot be
// read.
std::variant<std::monostate, std::string, std::error_code> read_draft_text(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec) return ec;
        return std::monostate{};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::error_code(EIO, std::generic_category());
    return std::move(text).str();
}

}  // namespace

std::shared_ptr<CollabRoom> DraftStore::load(const std::optional<std::filesystem::path>& data_dir,
                                             const pipeline::model::FlowDoc& live, std::uint64_t live_version) {
    CollabRoom::Start start;
    start.live_version = live_version;
    bool from_file = false;
    if (data_dir) {
        const std::filesystem::path path = *data_dir / kDraftFileName;
        start.file = path;
        auto read = read_draft_text(path);
        if (auto* ec = std::get_if<std::error_code>(&read)) {
            store_log()->warn("draft {} unreadable ({}); starting from the live flow", path.string(), ec->message());
        } else if (auto* text = std::get_if<std::string>(&read)) {
            auto file = read_draft_file(*text);
            if (file) {
                start.epoch = std::move(file->epoch);
                start.seq = file->seq;
                start.draft = std::move(file->draft);
                // A name given twice keeps the later entry.
                for (auto& author : file->authors) start.authors.insert_or_assign(author.name, std::move(author));
                from_file = true;
            } else {
                std::filesystem::path corrupt = path;
                corrupt += ".corrupt";
                std::error_code ignored;
                std::filesystem::rename(path, corrupt, ignored);
                store_log()->warn("draft {} is not a valid draft ({}); kept as .corrupt, starting from the live flow",
                                  path.string(), file.error().message);
            }
        }
    }
    if (!from_file) {
        start.draft = draft_flow_value(live);
        start.epoch = new_epoch();
        start.seq = 0;
        start.authors.clear();
    }
    return std::make_shared<CollabRoom>(std::move(start), [](CollabRoom& room) { DraftStore::save(room); });
}

void DraftStore::save(CollabRoom& room) {
    if (!room.file()) return;
    // The task's save and the shutdown's share the temporary file.
    std::lock_guard one_at_a_time(room.save_lock());
    if (!room.take_dirty()) return;
    const std::string text = write_draft_file(room.snapshot());
    if (auto written = core::write_file_atomic(*room.file(), text); !written) {
        room.set_dirty_again();
        store_log()->warn("could not write {}: {}", room.file()->string(), written.error().chain());
    }
}

}  // namespace kelm::collab
