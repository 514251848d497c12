// Which name this node competes for the lease under.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::ha {

struct NodeIdSources {
    // An environment variable; none when unset.
    std::function<std::optional<std::string>(const char*)> env;
    // A file's content; none when missing or unreadable.
    std::function<std::optional<std::string>(const char*)> file;
};

// The process's environment and files.
NodeIdSources system_node_id_sources();

// The first value that is not blank, trimmed: `configured`, HOSTNAME,
// COMPUTERNAME, /proc/sys/kernel/hostname, /etc/hostname; else "node-" and
// eight random hex digits, new at each start.
std::string resolve_node_id(const std::optional<std::string>& configured,
                            const NodeIdSources& sources = system_node_id_sources());

}  // namespace kelm::ha
