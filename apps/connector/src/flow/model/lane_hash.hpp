// Which lane of its pipeline a record runs on: a fixed-key hash of its
// source and machine id, so the records of one machine always share a lane
// and keep their arrival order.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelm::pipeline::model {

// SipHash-1-3 under zero keys of the source and the machine id, each fed as
// a text (its bytes, then 0xFF), as one message.
std::uint64_t lane_hash(std::string_view source, std::string_view machine_id);

}  // namespace kelm::pipeline::model
