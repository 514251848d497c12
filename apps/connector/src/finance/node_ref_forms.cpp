/*
 * Passes both directions to core's record code; RecordInfo<NodeRef> in the header decides keys,
 * order and nulls.
 */
#include "finance/node_ref_forms.hpp"

namespace kelm::finance {

std::string node_refs_to_json_text(const std::vector<NodeRef>& refs) {
    return core::write_json_text(refs);
}

Result<std::vector<NodeRef>> node_refs_from_json(std::string_view text) {
    return core::read_json_text<std::vector<NodeRef>>(text);
}

}  // namespace kelm::finance
