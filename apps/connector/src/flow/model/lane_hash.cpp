/*
 * Both texts go into one hasher, source first; swapping the calls would move records to other
 * lanes.
 */
#include "flow/model/lane_hash.hpp"

#include "core/siphash.hpp"

namespace kelm::pipeline::model {

std::uint64_t lane_hash(std::string_view source, std::string_view machine_id) {
    core::SipHasher13 hasher;
    hasher.write_str(source);
    hasher.write_str(machine_id);
    return hasher.finish();
}

}  // namespace kelm::pipeline::model
