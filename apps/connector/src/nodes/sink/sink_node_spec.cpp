// The sink node's settings: reader and writer compiled once here, and the
// reading of its `on_error` word.
#include "nodes/sink/sink_node_spec.hpp"

#include "core/text.hpp"

namespace kelm::pipeline::nodes::sink {

SinkOnError sink_on_error(const std::optional<std::string>& on_error) {
    if (!on_error) return SinkOnError::DeadLetter;
    const std::string word = core::ascii_lower(core::trim_unicode(*on_error));
    if (word == "drop") return SinkOnError::Drop;
    if (word == "fail") return SinkOnError::Fail;
    return SinkOnError::DeadLetter;
}

}  // namespace kelm::pipeline::nodes::sink

namespace kelm::core {

template Result<pipeline::nodes::sink::SinkNodeSpec> read_value<pipeline::nodes::sink::SinkNodeSpec>(ValueSource&,
                                                                                                     NullPolicy);
template void write_value<pipeline::nodes::sink::SinkNodeSpec>(JsonWriter&, const pipeline::nodes::sink::SinkNodeSpec&);

}  // namespace kelm::core
