// The engine's built-in code (the parts of its standard library written in
// JavaScript) for each new context: compiled by the first context of the
// process, which keeps its encoding, and decoded from that encoding by every
// later one. Compiling it costs a context about 2.8 MB of heap; decoding,
// about 0.3 MB. A lane thread, a pool worker and a one-shot run each make a
// context, so that is most of what a context costs.
#pragma once

#include <cstdint>

struct JSContext;

namespace kelm::sandbox {

// Loads the built-in code into a context just made on this thread; false
// when the engine could not, with nothing more to say than that.
bool load_builtin_code(JSContext* cx);

// How the contexts of this process got their built-in code so far.
struct BuiltinCodeLoads {
    std::uint64_t compiled = 0;
    std::uint64_t decoded = 0;
};
BuiltinCodeLoads builtin_code_loads();

}  // namespace kelm::sandbox
