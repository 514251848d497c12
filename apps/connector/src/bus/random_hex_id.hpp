// Short random ids that keep client ids apart between processes and between
// the clients of one process (not secret, only distinct).
#pragma once

#include <string>

namespace kelm::bus {

// Eight lower-case hexadecimal digits, new at every call.
std::string random_hex_id();

}  // namespace kelm::bus
