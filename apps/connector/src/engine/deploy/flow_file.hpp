// The file flow.json in the data directory: the deployed flow document with
// its version number, as every deploy writes it and start-up reads it back.
// A bare flow document (the form before versions were kept) is read too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/record_field.hpp"
#include "flow/model/flow_doc.hpp"

namespace kelm::pipeline::deploy {

// The written form: `version`, then `flow`; other members are skipped.
struct FlowFile {
    std::uint64_t version = 0;
    model::FlowDoc flow;
};

// What a read of the file gives: the document and the version it carries
// (1 for a bare document and for a written 0).
struct LoadedFlow {
    model::FlowDoc flow;
    std::uint64_t version = 1;
};

// An object with a `flow` member is read in the written form (both members
// required, once each); any other value as a bare document. Syntax errors end
// with the line and column of the fault.
Result<LoadedFlow> read_flow_file(std::string_view text);

// {"version": N, "flow": <doc>} indented by two spaces, no final line break.
std::string flow_file_text(std::uint64_t version, const model::FlowDoc& flow);

}  // namespace kelm::pipeline::deploy

namespace kelm::core {

template <>
struct RecordInfo<pipeline::deploy::FlowFile> {
    using R = pipeline::deploy::FlowFile;
    static constexpr std::string_view name = "FlowFile";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields =
        FieldList{field("version", &R::version).required(), field("flow", &R::flow).required()};
};

}  // namespace kelm::core
