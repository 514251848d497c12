// The content hash of a recorded version: SHA-256 over one canonical text of
// the flow and its definitions. Instances compare these hashes (a promotion
// recomputes the hash of what it received), so the canonical text is fixed
// here once and does not follow the service's general JSON writer.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "flow/model/flow_doc.hpp"
#include "release/versions/defs.hpp"

namespace kelm::release::versions {

// Compact text with the members of every object in byte order of the keys;
// strings escape only '"', '\' and bytes below 0x20 (\b \t \n \f \r, else
// \u00xx in lower case); integers in plain decimal; floats in the shortest
// digits that read back exactly, as a decimal with at least one fraction
// digit ("2.0") when the decimal exponent lies in -5..15, else as
// "<digits>e<exponent>" ("1e16", "2.5e-7"); NaN and the infinities as null.
std::string canonical_json_text(const nlohmann::json& value);

// 64 lower-case hex digits over {"defs": <defs>, "flow": <flow>} in the
// canonical text. The document's deployed version number is not part of it.
std::string version_hash(const pipeline::model::FlowDoc& flow, const Defs& defs);

}  // namespace kelm::release::versions
