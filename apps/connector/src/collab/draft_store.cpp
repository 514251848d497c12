#include "collab/draft_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "collab/draft_doc.hpp"
#include "collab/draft_file.hpp"
#include "collab/room.hpp"
#include "core/atomic_file.hpp"
#include "core/module_logger.hpp"
#include "flow/model/flow_doc.hpp"

namespace kelm::collab {
namespace {

std::shared_ptr<spdlog::logger> store_log() {
    static const auto log = core::module_logger("kelm_loom::collab");
    return log;
}

// The file's text, none when it does not exist, or the reason it cannot be
// read (a directory in its place included).
std::variant<std::monostate, std::string, std::error_code> read_draft_text(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::monostate{};
        return std::error_code(errno, std::generic_category());
    }
    std::string text;
    std::array<char, 65536> buffer{};
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::error_code ec(errno, std::generic_category());
            ::close(fd);
            return ec;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// A file the store could neither read nor move aside may hold editors'
// work: the room then never writes over it and keeps its draft in memory.
void leave_file_alone(CollabRoom::Start& start, const std::filesystem::path& path) {
    start.file.reset();
    store_log()->warn("draft {} is not written over; the shared draft is kept in memory only", path.string());
}

// Writes the file back at once with the room's first number: a run that
// ends before its first save (a crash, a disk that refuses the writes)
// would otherwise leave the file at its old seq, and the next start would
// give the numbers of this run's lost changes to other changes.
// The file's base version stays as it was; the room writes its own with
// its first save.
bool record_first_seq(const CollabRoom::Start& start, std::uint64_t base_version) {
    File file;
    file.epoch = start.epoch;
    file.seq = start.seq;
    file.base_version = base_version;
    file.draft = start.draft;
    for (const auto& [name, author] : start.authors) file.authors.push_back(author);
    auto written = core::write_file_atomic(*start.file, write_draft_file(file));
    if (!written)
        store_log()->warn("could not write {} ({}); the draft is numbered afresh and editors reload it",
                          start.file->string(), written.error().chain());
    return written.has_value();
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
            leave_file_alone(start, path);
        } else if (auto* text = std::get_if<std::string>(&read)) {
            auto file = read_draft_file(*text);
            if (file) {
                // The file may lag what clients saw (a save runs after the
                // change, and a crash or a failed write loses the last
                // ones): the room numbers on well past the file's seq, so
                // that a lost change's number is never given to another.
                start.epoch = std::move(file->epoch);
                start.seq = file->seq + kSeqGapAfterRestart;
                start.resumed = CollabRoom::Resumed{file->seq, start.seq};
                start.draft = std::move(file->draft);
                // A name given twice keeps the later entry.
                for (auto& author : file->authors) start.authors.insert_or_assign(author.name, std::move(author));
                from_file = true;
                if (!record_first_seq(start, file->base_version)) {
                    // No number of this run is safe to resume from later:
                    // a new epoch sends every returning editor the whole
                    // draft. The numbering stays past the file's, so that a
                    // deploy still drops the authors of the file it covers.
                    start.epoch = new_epoch();
                    start.resumed.reset();
                }
            } else {
                std::filesystem::path corrupt = path;
                corrupt += ".corrupt";
                std::error_code moved;
                std::filesystem::rename(path, corrupt, moved);
                store_log()->warn("draft {} is not a valid draft ({}); kept as .corrupt, starting from the live flow",
                                  path.string(), file.error().message);
                if (moved) leave_file_alone(start, path);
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
