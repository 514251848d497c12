// The state one call of an http or soap node keeps across its waits; shared
// by the node's preparation, its exchange and its mock call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nodes/http/http_node.hpp"

namespace kelm::pipeline::nodes::http {

struct HttpNode::Call {
    HttpNodeMode mode = HttpNodeMode::live;
    std::string url;  // as judged, and as sent
    std::string host;
    std::string path;
    std::optional<std::string> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // The expanded WS-Security password of a soap node.
    std::optional<std::string> extra_secret;
    // The values of the environment variables the templates expanded, in
    // every form they may have been sent: masked in what the node reports,
    // since a service may echo an API key it was sent.
    std::vector<std::string> env_values;
    std::chrono::milliseconds timeout{1};
};

}  // namespace kelm::pipeline::nodes::http
