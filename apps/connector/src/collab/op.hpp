// One edit of the shared draft: add, change or delete one node, edge or flow
// tab. Editors send these on the collaboration socket; the room applies them
// in arrival order and echoes each applied one to every editor.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace kelm::collab {

struct NodeAdd {
    nlohmann::json node = nlohmann::json::object();  // the whole node, `id` included
};
struct NodeSet {
    std::string id;
    nlohmann::json set = nlohmann::json::object();
    std::vector<std::string> unset;
};
struct NodeDel {
    std::string id;
};
struct EdgeAdd {
    nlohmann::json edge = nlohmann::json::object();
};
struct EdgeDel {
    std::string id;
};
struct FlowAdd {
    nlohmann::json flow = nlohmann::json::object();
};
struct FlowSet {
    std::string id;
    nlohmann::json set = nlohmann::json::object();
    std::vector<std::string> unset;
};
struct FlowDel {
    std::string id;
};

// Tagged by the member `t`; the alternatives in tag order.
using OpVariant = std::variant<NodeAdd, NodeSet, NodeDel, EdgeAdd, EdgeDel, FlowAdd, FlowSet, FlowDel>;

struct Op {
    OpVariant v;

    // Reads the `op` member of one entry of an "ops" message: the object
    // form tagged by `t`, or the array form (tag first, then the fields in
    // order). The error's message is what the sender is told.
    static Result<Op> from_value(const nlohmann::json& value);
};

// The operation as it was received (never with the defaults applying it
// added): `t` and every field, `set` and `unset` always present.
nlohmann::json collab_op_to_json(const Op& op);

}  // namespace kelm::collab
