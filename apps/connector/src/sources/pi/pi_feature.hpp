// The PI Web API source is not part of this build; a configuration that
// enables it is refused with this error rather than silently reading nothing.
#pragma once

#include "core/error.hpp"

namespace kelm::sources::pi {

Error pi_feature_error();

}  // namespace kelm::sources::pi
