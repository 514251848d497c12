// Settings objects and source nodes the polling source tests start from.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "pipeline/model/flow_doc.hpp"

namespace kelm::sources::poll::test_support {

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
    pipeline::model::FlowNode n;
    n.id = "n7";
    n.type = "source";
    for (const auto& [key, value] : settings.items()) n.extra[key] = value;
    return n;
}

}  // namespace kelm::sources::poll::test_support
