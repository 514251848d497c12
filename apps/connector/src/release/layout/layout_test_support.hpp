// Flow documents and definitions the layout tests share, and a directory
// tree read back as relative path to bytes.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "flow/model/flow_doc.hpp"
#include "release/versions/defs.hpp"

namespace kelm::release::layout::testing {

// Text that does not parse marks the test as failed but does not stop it; the caller goes on with
// an empty document.
inline pipeline::model::FlowDoc doc_of(std::string_view text) {
    auto doc = pipeline::model::FlowDoc::from_json_text(text);
    EXPECT_TRUE(doc) << doc.error().message;
    return doc ? std::move(*doc) : pipeline::model::FlowDoc{};
}

// One event type and one lookup table, so that both definition folders get a file. Members not set
// here keep their defaults.
inline versions::Defs defs_with_types() {
    versions::Defs defs;
    defs.catalogue.push_back(EventType{.name = "press.cycle",
                                       .title = "Cycle",
                                       .description = "one cycle",
                                       .owner = "ops",
                                       .object = "press",
                                       .schema = nlohmann::json{{"type", "object"}}});
    defs.lookups.push_back(LookupSchema{"shifts", LookupKind::xref, "shift codes", "planning", {"to", "from"}});
    return defs;
}

// A file that cannot be opened gives an empty string.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parent folders, so a test can name a nested path directly, and replaces the
// content of an existing file. Binary mode keeps line endings as given.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every regular file under `root`, by its relative path.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // generic_string uses forward slashes on every platform, so keys compare equal to names
        // like `flows/main.json`. Folders get no entry, so an empty one does not show.
        if (entry.is_regular_file()) out[entry.path().lexically_relative(root).generic_string()] = read_bytes(entry.path());
    }
    return out;
}

}  // namespace kelm::release::layout::testing
