// Fuzz target for the flow document reader: any text either reads as a
// document or fails with a positioned message, and a document read writes
// back (compact and indented) to text that reads as the same document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "flow/model/flow_doc.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "flow_doc_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kelm::pipeline::model::FlowDoc;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = FlowDoc::read_tracked(text);
    if (!doc) {
        if (doc.error().message.find(" at line ") == std::string::npos) fault("no position", doc.error().message);
        return 0;
    }
    const std::string written = doc->to_json_text();
    auto again = FlowDoc::read_tracked(written);
    if (!again) fault("written text does not read back", again.error().with_path());
    if (again->to_json_text() != written) fault("text changed in a second round trip", written);
    auto pretty = FlowDoc::read_tracked(doc->to_pretty_json());
    if (!pretty) fault("indented text does not read back", pretty.error().with_path());
    if (pretty->to_json_text() != written) fault("indented text reads as another document", written);
    return 0;
}
