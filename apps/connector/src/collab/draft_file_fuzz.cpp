// Fuzz target for the draft file and edit readers: any text either reads or
// fails with a message, and what reads writes back to text that reads as the
// same file (or edit).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collab/draft_file.hpp"
#include "collab/op.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"

namespace {

// The abort is what the fuzzer records as a finding, so a broken rule has to end here. The length
// goes in with %.*s because a string_view need not end in a zero byte.
[[noreturn]] void draft_fuzz_fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "draft_file_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelm::collab;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto file = read_draft_file(text)) {
        const std::string written = write_draft_file(*file);
        auto again = read_draft_file(written);
        if (!again) draft_fuzz_fault("written file does not read", again.error().message);
        // The draft, authors, seq and epoch are compared one by one; base_version is covered by
        // the second writing, which must give the same bytes. The input itself is not compared
        // with the written text, since unknown members and white space in it are not written back.
        if (!(again->draft == file->draft) || again->authors != file->authors || again->seq != file->seq ||
            again->epoch != file->epoch || write_draft_file(*again) != written)
            draft_fuzz_fault("file changed on a round trip", written);
    } else if (file.error().message.empty()) {
        draft_fuzz_fault("empty message", text);
    }

    if (auto value = kelm::core::parse_json_text(text)) {
        if (auto op = Op::from_value(*value)) {
            const auto written = collab_op_to_json(*op);
            auto again = Op::from_value(written);
            if (!again) draft_fuzz_fault("written op does not read", again.error().message);
            // The two values are compared as JSON, and the op is turned into text only once they
            // differ.
            if (!kelm::core::json_equal(collab_op_to_json(*again), written))
                draft_fuzz_fault("op changed on a round trip", kelm::core::to_json_text(written));
        } else if (op.error().message.empty()) {
            draft_fuzz_fault("empty op message", text);
        }
    }
    return 0;
}
