// The replay replies' writers, compiled once here rather than in every file
// that answers a replay.
#include "engine/dead_letters/replay_outcome.hpp"

namespace kelm::core {

template void write_value<pipeline::dead_letters::ReplayOutcome>(JsonWriter&,
                                                                 const pipeline::dead_letters::ReplayOutcome&);
template void write_value<pipeline::dead_letters::BulkReplayReply>(JsonWriter&,
                                                                   const pipeline::dead_letters::BulkReplayReply&);

}  // namespace kelm::core
