/*
 * Holds the single instantiation of AiConfig's reader and writer that the header's extern
 * templates refer to.
 */
#include "ai/ai_settings.hpp"

namespace kelm::core {

template Result<ai::AiConfig> read_value<ai::AiConfig>(ValueSource&, NullPolicy);
template void write_value<ai::AiConfig>(JsonWriter&, const ai::AiConfig&);

}  // namespace kelm::core
