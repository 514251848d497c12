/*
 * Turns a case's stored JSON text into its sides under the `RecordInfo<CaseSide>` rules.
 */
#include "flow/reconcile/case_sides.hpp"

namespace kelm::pipeline::reconcile {

Result<std::vector<CaseSide>> case_sides_from_json(std::string_view text) {
    return core::read_json_text<std::vector<CaseSide>>(text);
}

}  // namespace kelm::pipeline::reconcile
