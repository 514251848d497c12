#include "flow/records/shared_value.hpp"

namespace kelm::pipeline::records {

const Result<core::CanonicalMachineData>& SharedValue::machine_record() const {
    if (!machine_) {
        // A typed record is read back from the JSON value made of it, as a
        // step reading that value would: the answers stay those of that
        // value, whatever the record holds (a NaN, an empty machine id).
        machine_ = std::make_shared<const Result<core::CanonicalMachineData>>(
            core::CanonicalMachineData::deserialize_unreserved(*made()));
    }
    return *machine_;
}

}  // namespace kelm::pipeline::records
