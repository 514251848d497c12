// Text decoding shared by the decoders: UTF-8 with U+FFFD for invalid
// sequences, and the trimming of fixed-width fields.
#pragma once

#include <string>

#include "focas/codec.hpp"

namespace kelm::focas {

std::string utf8_lossy(ByteView bytes);
// Up to (not including) the first NUL byte, lossy UTF-8, untrimmed.
std::string nul_ended_text(ByteView bytes);

}  // namespace kelm::focas
