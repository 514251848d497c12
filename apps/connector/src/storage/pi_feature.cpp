/*
 * Builds the fixed error for adapters.pi enabled without its feature.
 */
#include "storage/pi_feature.hpp"

namespace kelm::storage {

Error pi_feature_error() {
    return Error("adapters.pi is enabled but this build lacks the `pi` feature");
}

}  // namespace kelm::storage
