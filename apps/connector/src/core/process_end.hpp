// Ending the process while threads it cannot stop still run: a lane task
// past the shutdown's drain, a script inside the JavaScript engine. Static
// destructors and the destructors on the way out would tear down what those
// threads still use (or wait on them without end), so the process ends here
// with its logs and standard streams flushed.
#pragma once

namespace kelm::core {

[[noreturn]] void end_process_now(int status);

}  // namespace kelm::core
