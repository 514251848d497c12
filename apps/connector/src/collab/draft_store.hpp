// Keeps the shared draft in <data_dir>/flow.draft.json so that it survives a
// page reload and a restart: opens the room from the file (or from the live
// flow when there is no usable file) and writes it about 150 ms after a
// change, one save at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace kelm::pipeline::model {
struct FlowDoc;
}

namespace kelm::collab {

class CollabRoom;

inline constexpr const char* kDraftFileName = "flow.draft.json";
// How far a room read back from its file numbers on past the file's seq: more
// changes than could ever have been lost between two saves.
inline constexpr std::uint64_t kSeqGapAfterRestart = std::uint64_t{1} << 32;

struct DraftStore {
    // Never fails: an unreadable or invalid file ends in a fresh draft from
    // the live flow (an invalid one is set aside as ".corrupt"). Without a
    // data directory the draft lives in memory only.
    static std::shared_ptr<CollabRoom> load(const std::optional<std::filesystem::path>& data_dir,
                                            const pipeline::model::FlowDoc& live, std::uint64_t live_version);
    // Writes the file when the room has one and is marked dirty. Blocks on
    // the disk: run it off the request threads.
    static void save(CollabRoom& room);
};

}  // namespace kelm::collab
