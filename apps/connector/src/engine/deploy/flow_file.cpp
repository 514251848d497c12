#include "engine/deploy/flow_file.hpp"

#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"
#include "core/record.hpp"

namespace kelm::pipeline::deploy {

Result<LoadedFlow> read_flow_file(std::string_view text) {
    // The service's own file: a node setting as deep as a deploy takes sits
    // a level deeper here, under "flow".
    auto value = core::parse_stored_json_text(text);
    if (!value) return fail(std::move(value.error()));
    if (value->is_object() && value->contains("flow")) {
        // Read from the text so that a member given twice is caught; a
        // document of the wrong shape is then told by the value's reader,
        // without a position.
        auto file = core::read_stored_json_text<FlowFile>(text);
        if (!file) {
            auto shaped = core::read_json_value<FlowFile>(*value);
            Error error = shaped ? std::move(file.error()) : std::move(shaped.error());
            error.path.clear();
            return fail(std::move(error));
        }
        return LoadedFlow{std::move(file->flow), file->version == 0 ? 1 : file->version};
    }
    auto doc = model::FlowDoc::from_json_value(*value);
    if (!doc) return fail(std::move(doc.error()));
    return LoadedFlow{std::move(*doc), 1};
}

std::string flow_file_text(std::uint64_t version, const model::FlowDoc& flow) {
    std::string out;
    core::JsonWriter w(out, 2);
    // Written member by member: the document is not copied into a FlowFile.
    w.begin_object();
    w.key("version");
    w.u64(version);
    w.key("flow");
    flow.write(w);
    w.end_object();
    return out;
}

}  // namespace kelm::pipeline::deploy
