#include "flow/records/shared_value.hpp"

namespace kelm::pipeline::records {

const Result<core::CanonicalMachineData>& SharedValue::machine_record() const {
    if (!machine_) {
        const auto stripped = core::strip_reserved_keys(*value_);
        machine_ = std::make_shared<const Result<core::CanonicalMachineData>>(
            core::CanonicalMachineData::deserialize_value(stripped ? *stripped : *value_));
    }
    return *machine_;
}

}  // namespace kelm::pipeline::records
