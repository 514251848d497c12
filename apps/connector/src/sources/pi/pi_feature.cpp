#include "sources/pi/pi_feature.hpp"

namespace kelm::sources::pi {

Error pi_feature_error() {
    return Error("adapters.pi is enabled but this build lacks the `pi` feature");
}

}  // namespace kelm::sources::pi
