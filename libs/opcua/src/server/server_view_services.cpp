#include "server/server_view_services.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/server_service_support.hpp"

namespace kelm::opcua::view_services {

namespace msg = server_msg;

namespace {

// Whether `type` is `base` or one of its subtypes, for a caller that already
// holds the node table (the address space's own check would lock it again).
bool is_subtype_in(const std::unordered_map<std::string, Node>& nodes, const NodeId& type, const NodeId& base) {
    NodeId current = type;
    for (int depth = 0; depth < 16; ++depth) {
        if (current == base) return true;
        auto n = nodes.find(node_id_text(current));
        if (n == nodes.end()) return false;
        const NodeId* parent = nullptr;
        for (const auto& r : n->second.references) {
            if (!r.forward && r.type == n0(ns0::HasSubtype)) parent = &r.target;
        }
        if (parent == nullptr) return false;
        current = *parent;
    }
    return false;
}

// The nodes `path` leads to from its start, each once in the order first
// reached. A step keeps a node once however many ways lead to it: names that
// many nodes share would otherwise multiply the list at every step.
// References a request may still look at; spent, the request is refused.
struct Budget {
    std::size_t left = 0;
    bool spent = false;
    bool take() {
        if (left == 0) {
            spent = true;
            return false;
        }
        --left;
        return true;
    }
};

StatusCode follow_path(const std::unordered_map<std::string, Node>& nodes, const msg::BrowsePath& path,
                       std::vector<NodeId>& targets, Budget& budget) {
    auto start = nodes.find(node_id_text(path.start));
    if (start == nodes.end()) return status::BadNodeIdUnknown;
    std::vector<const Node*> current{&start->second};
    for (const auto& element : path.elements) {
        if (!element.target_name.name.text || element.target_name.name.text->empty()) {
            return msg::code::BadBrowseNameInvalid;
        }
        std::vector<const Node*> next;
        std::unordered_set<const Node*> seen;
        for (const Node* node : current) {
            for (const auto& r : node->references) {
                if (!budget.take()) return status::BadTooManyOperations;
                if (r.forward == element.is_inverse) continue;
                if (!element.reference_type.is_null() &&
                    !(r.type == element.reference_type ||
                      (element.include_subtypes && is_subtype_in(nodes, r.type, element.reference_type)))) {
                    continue;
                }
                auto target = nodes.find(node_id_text(r.target));
                if (target == nodes.end() || !(target->second.browse_name == element.target_name)) continue;
                if (seen.insert(&target->second).second) next.push_back(&target->second);
            }
        }
        current = std::move(next);
        if (current.empty()) return msg::code::BadNoMatch;
    }
    for (const Node* node : current) targets.push_back(node->id);
    return status::Good;
}

// Room for one more continuation point of the session: the oldest point of
// an earlier request makes room, as OPC UA asks of a server; its client finds
// it released. Only the points of this request itself are never taken.
bool make_room(const ServerLimits& limits, Session& session) {
    if (session.continuation_points.size() < limits.continuation_points_per_session) return true;
    auto oldest = session.continuation_points.end();
    for (auto it = session.continuation_points.begin(); it != session.continuation_points.end(); ++it) {
        if (it->second.request < session.browse_requests &&
            (oldest == session.continuation_points.end() || it->second.request < oldest->second.request))
            oldest = it;
    }
    if (oldest == session.continuation_points.end()) return false;
    session.continuation_points.erase(oldest);
    return true;
}

// The references of `description`'s node from its `from`-th on, `max` at most
// (0: the server's limit); the rest wait behind a continuation point.
msg::BrowseResult browse_node(ServiceContext& context, Session& session, const msg::BrowseDescription& description,
                              std::uint32_t max, std::size_t from, Budget& budget) {
    msg::BrowseResult result;
    if (description.direction < 0 || description.direction > 2) {
        result.status = msg::code::BadBrowseDirectionInvalid;
        return result;
    }
    const ServerLimits& limits = context.config.limits;
    if (max == 0 || max > limits.browse_references_per_node) max = limits.browse_references_per_node;
    std::optional<std::size_t> more_from;
    context.space.read([&](const std::unordered_map<std::string, Node>& nodes) {
        auto it = nodes.find(node_id_text(description.node_id));
        if (it == nodes.end()) {
            result.status = status::BadNodeIdUnknown;
            return;
        }
        const bool any_type = description.reference_type.is_null();
        if (!any_type) {
            auto type = nodes.find(node_id_text(description.reference_type));
            if (type == nodes.end() || type->second.node_class != NodeClass::reference_type) {
                result.status = msg::code::BadReferenceTypeIdInvalid;
                return;
            }
        }
        auto subtype_of = [&](const NodeId& type, const NodeId& base) { return is_subtype_in(nodes, type, base); };
        const auto& references = it->second.references;
        for (std::size_t i = from; i < references.size(); ++i) {
            if (!budget.take()) return;
            const auto& r = references[i];
            if (description.direction == 0 && !r.forward) continue;
            if (description.direction == 1 && r.forward) continue;
            if (!any_type && !(r.type == description.reference_type ||
                               (description.include_subtypes && subtype_of(r.type, description.reference_type)))) {
                continue;
            }
            auto target = nodes.find(node_id_text(r.target));
            if (target == nodes.end()) continue;
            const Node& t = target->second;
            if (description.node_class_mask != 0 &&
                (description.node_class_mask & static_cast<std::uint32_t>(t.node_class)) == 0) {
                continue;
            }
            if (result.references.size() == max) {
                more_from = i;
                return;
            }
            msg::ReferenceDescription ref;
            const std::uint32_t mask = description.result_mask;
            if (mask & 1u) ref.reference_type = r.type;
            ref.forward = r.forward;
            ref.node_id.node_id = t.id;
            if (mask & 4u) ref.node_class = static_cast<std::int32_t>(t.node_class);
            if (mask & 8u) ref.browse_name = t.browse_name;
            if (mask & 16u) ref.display_name = t.display_name;
            if ((mask & 32u) && (t.node_class == NodeClass::object || t.node_class == NodeClass::variable)) {
                // Each reference looked at counts: a machine folder holds
                // hundreds, and a request naming it a thousand times over
                // would walk them all outside the budget.
                for (const auto& tr : t.references) {
                    if (!budget.take()) return;
                    if (tr.forward && tr.type == n0(ns0::HasTypeDefinition)) {
                        ref.type_definition.node_id = tr.target;
                        break;
                    }
                }
            }
            result.references.push_back(std::move(ref));
        }
    });
    if (result.status.is_bad() || budget.spent || !more_from) return result;
    if (!make_room(limits, session)) {
        result.references.clear();
        result.status = msg::code::BadNoContinuationPoints;
        return result;
    }
    auto point = crypto::random_bytes(16);
    std::vector<std::uint8_t> key = point ? std::move(*point) : std::vector<std::uint8_t>(16, 0);
    session.continuation_points[key] = ContinuationPoint{description, *more_from, max, session.browse_requests};
    result.continuation_point.bytes = std::move(key);
    return result;
}

}  // namespace

std::vector<std::uint8_t> browse(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_browse(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = context.sessions.find(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    if (request.nodes.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.nodes.size() > context.config.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    ++session->browse_requests;
    Encoder e;
    e.node_id(n0(msg::id::BrowseResponse));
    encode(e, response_header(request.header));
    e.int32(static_cast<std::int32_t>(request.nodes.size()));
    // A small request can ask for every machine folder ten thousand times
    // over: stopped once the answer outgrows what any message may carry,
    // instead of built whole (hundreds of MB) and refused when sent.
    const std::size_t most = context.config.transport.max_message_size;
    Budget budget{context.config.limits.references_per_request};
    for (const auto& n : request.nodes) {
        const auto result = browse_node(context, *session, n, request.max_references, 0, budget);
        if (budget.spent) return fault(request.header, status::BadTooManyOperations);
        encode(e, result);
        if (e.size() > most) return fault(request.header, status::BadResponseTooLarge);
    }
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> browse_next(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_browse_next(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = context.sessions.find(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    if (request.continuation_points.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.continuation_points.size() > context.config.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    ++session->browse_requests;
    Encoder e;
    e.node_id(n0(msg::id::BrowseNextResponse));
    encode(e, response_header(request.header));
    e.int32(static_cast<std::int32_t>(request.continuation_points.size()));
    // Each point may carry a page of megabytes: stopped as Browse is.
    const std::size_t most = context.config.transport.max_message_size;
    Budget budget{context.config.limits.references_per_request};
    for (const auto& cp : request.continuation_points) {
        msg::BrowseResult result;
        auto it = session->continuation_points.find(cp.bytes.value_or(std::vector<std::uint8_t>{}));
        if (it == session->continuation_points.end()) {
            result.status = msg::code::BadContinuationPointInvalid;
        } else {
            ContinuationPoint point = std::move(it->second);
            session->continuation_points.erase(it);
            if (!request.release)
                result = browse_node(context, *session, point.description, point.max, point.next_reference, budget);
            if (budget.spent) return fault(request.header, status::BadTooManyOperations);
        }
        encode(e, result);
        if (e.size() > most) return fault(request.header, status::BadResponseTooLarge);
    }
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> translate(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_translate(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    if (context.sessions.find(request.header, error) == nullptr) return fault(request.header, error);
    if (request.paths.empty()) return fault(request.header, status::BadNothingToDo);
    // Each step of a path is an operation: one path of a million steps would
    // hold the address space, and every value update waiting for it, for
    // minutes.
    std::size_t steps = 0;
    for (const auto& path : request.paths) steps += std::max<std::size_t>(path.elements.size(), 1);
    if (steps > context.config.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    Encoder e;
    e.node_id(n0(msg::id::TranslateResponse));
    encode(e, response_header(request.header));
    e.int32(static_cast<std::int32_t>(request.paths.size()));
    // A path may end at thousands of same-named nodes, and the next path
    // at them again: stopped as Browse is.
    const std::size_t most = context.config.transport.max_message_size;
    Budget budget{context.config.limits.references_per_request};
    for (const auto& path : request.paths) {
        StatusCode result;
        std::vector<NodeId> current;
        if (path.elements.empty()) {
            result = status::BadNothingToDo;
        } else {
            context.space.read([&](const std::unordered_map<std::string, Node>& nodes) {
                result = follow_path(nodes, path, current, budget);
            });
            if (budget.spent) return fault(request.header, status::BadTooManyOperations);
        }
        e.status_code(result);
        if (result.is_bad()) {
            e.int32(0);
        } else {
            e.int32(static_cast<std::int32_t>(current.size()));
            for (const auto& target : current) {
                e.expanded_node_id(ExpandedNodeId{target, std::nullopt, std::nullopt});
                e.uint32(0xFFFFFFFFu);  // the whole path was followed
            }
        }
        if (e.size() > most) return fault(request.header, status::BadResponseTooLarge);
    }
    e.int32(-1);
    return e.take();
}

}  // namespace kelm::opcua::view_services
