// The process entry's work: read the command line, start the service in its
// phases, serve until Ctrl+C (SIGINT or SIGTERM) or a stop request, shut
// down in order, and turn the outcome into the exit status.
#pragma once

#include <span>
#include <string>

#include "core/error.hpp"
#include "startup/command_line.hpp"

namespace kelm::startup {

// "Error: {message}", then the causes under "Caused by:" (numbered when
// there are several); every line ends with a newline.
std::string error_report(const Error& error);

// The whole plain start; returns when the service has shut down.
Result<void> run_service(const ServiceOptions& options);

// The entry: arguments after the program name; returns the exit status.
int kelm_main(std::span<const std::string> args);

}  // namespace kelm::startup
