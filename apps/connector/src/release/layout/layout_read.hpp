// Reading a repository layout back into one flow document, its definitions
// and its variable names, checking on the way that the files fit together.
// Only the layout's own files are read; everything else is ignored.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "flow/model/flow_doc.hpp"
#include "release/versions/defs.hpp"

namespace kelm::release::layout {

struct Layout {
    // Joined, normalised and in canonical order.
    pipeline::model::FlowDoc document;
    versions::Defs defs;
    // The keys of vars.example.json.
    std::set<std::string> var_names;
};

// "dir/name" of each regular file directly in `dir` whose name ends in
// `suffix`, sorted; a missing directory gives none.
Result<std::vector<std::string>> list_layout_files(const std::filesystem::path& root, std::string_view dir,
                                                   std::string_view suffix);

// The first failure ends the read, with the file's relative path in front.
Result<Layout> read_layout(const std::filesystem::path& root);

}  // namespace kelm::release::layout
