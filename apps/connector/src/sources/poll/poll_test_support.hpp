// Settings objects and source nodes the polling source tests start from.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "flow/model/model_test_support.hpp"

namespace kelm::sources::poll::test_support {

// What follows the setting's name in the message of a bad reference.
inline const std::string kRefsOnlyTail =
    "' may only reference environment variables (${NAME}), secrets (${secret:name}) or variables (${var:NAME}), "
    "got ";

inline std::string fingerprint(char fill = 'A') {
    return "SHA256:" + std::string(43, fill);
}

// A complete, valid `sftp` object; `change` is merged over it.
inline nlohmann::json sftp_object(const nlohmann::json& change = nlohmann::json::object()) {
    nlohmann::json o{{"host", "files.example.com"}, {"username", "${SFTP_USER}"}, {"password", "${SFTP_PASSWORD}"},
                     {"host_key", fingerprint()},   {"dir", "/outbox"},           {"format", "csv"}};
    o.merge_patch(change);
    return o;
}

// A complete, valid `imap` object; `change` is merged over it.
inline nlohmann::json imap_object(const nlohmann::json& change = nlohmann::json::object()) {
    nlohmann::json o{
        {"host", "imap.example.com"}, {"username", "orders@example.com"}, {"password", "${secret:imap_pw}"}};
    o.merge_patch(change);
    return o;
}

inline pipeline::model::FlowNode source_node(const nlohmann::json& settings = nlohmann::json::object()) {
    return pipeline::model::test_support::flow_node("n7", "source", settings);
}

}  // namespace kelm::sources::poll::test_support
