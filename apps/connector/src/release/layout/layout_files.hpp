// The repository layout of one flow document and its definitions as a map
// of relative path to file bytes, built and checked whole before anything
// is written.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "flow/model/flow_doc.hpp"
#include "release/versions/defs.hpp"

namespace kelm::release::layout {

// Relative path (forward slashes) to bytes, in byte order of the paths.
using LayoutFiles = std::map<std::string, std::string>;
// Lower-cased relative path to the label of the id that owns it.
using LayoutOwners = std::map<std::string, std::string>;

// Adds one file owned by `kind` `id`; two ids whose paths differ only in
// case are refused, so a clone on a case-blind file system keeps both.
Result<void> insert_layout_file(LayoutOwners& owners, LayoutFiles& files, const std::string& path, std::string bytes,
                                std::string_view kind, std::string_view id);

// Every layout file: one per flow, event type and lookup schema, plus
// document.json, vars.example.json (the given names and the flow's
// `${var:NAME}` references) and apps.json when the definitions carry apps.
Result<LayoutFiles> layout_files(const pipeline::model::FlowDoc& doc, const versions::Defs& defs,
                                 const std::vector<std::string>& var_names);

}  // namespace kelm::release::layout
