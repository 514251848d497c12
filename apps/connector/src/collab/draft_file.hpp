// flow.draft.json: the shared draft with the room values saved beside it
// (epoch, seq, base version, authors), and the readers of its parts. The
// file is one compact JSON object with its members in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "collab/draft.hpp"
#include "core/error.hpp"

namespace kelm::collab {

// Someone who changed the draft since the authors list last started over.
struct Author {
    std::string name;
    std::optional<std::string> email;
    std::uint64_t ops = 0;
    std::uint64_t last_seq = 0;
    std::int64_t last_ms = 0;  // Unix milliseconds, UTC
    bool operator==(const Author&) const = default;
};

// The record of the file; `version` is always 1.
struct File {
    std::uint32_t version = 1;
    std::string epoch;
    std::uint64_t seq = 0;
    std::uint64_t base_version = 0;
    std::vector<Author> authors;  // ascending name on writing
    Draft draft;
};

inline constexpr std::uint32_t kDraftFileVersion = 1;

// Readers of JSON text; messages end with the position of the fault. Members
// not known are skipped, a member given twice is refused, and an id repeated
// in an entity map keeps the later entry.
Result<Draft> read_draft_json(std::string_view text);
Result<Draft::Table> read_entity_map_json(std::string_view text);
Result<std::vector<Author>> read_authors_json(std::string_view text);

// The whole file: only white space may follow the object, and a version
// other than 1 is refused with "unknown draft version".
Result<File> read_draft_file(std::string_view text);
std::string write_draft_file(const File& file);

// The author object of the file and of the room's messages: `email` left
// out when there is none.
nlohmann::json author_json(const Author& author);

}  // namespace kelm::collab
