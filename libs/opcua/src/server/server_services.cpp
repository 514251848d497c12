// Browse, Read, Write and the subscription services of a connection.
#include <algorithm>
#include <cmath>

#include "opcua/status.hpp"
#include "server/server_connection.hpp"

namespace kelm::opcua {

namespace msg = server_msg;

namespace {

// Wall-clock time cut to whole milliseconds, for timestamps sent to clients. Intervals and
// timeouts are measured with Clock instead.
DateTime now_utc() {
    return DateTime::from_unix_millis(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

NodeId n0(std::uint32_t i) {
    return NodeId{0, i};
}

// Sent notification messages kept for Republish until acknowledged.
constexpr std::size_t kRetransmitKept = 10;

// A data change is a change of value or status; timestamps alone are not.
bool same_value(const DataValue& a, const DataValue& b) {
    // A missing status compares equal to a default one, matching read_attribute, which drops a
    // default status from a variable's value.
    return a.value == b.value && a.status.value_or(StatusCode{}) == b.status.value_or(StatusCode{});
}

DataValue bad(StatusCode code) {
    DataValue v;
    v.status = code;
    return v;
}

DataValue good(Variant value) {
    DataValue v;
    v.value = std::move(value);
    return v;
}

// The node classes that have an IsAbstract attribute.
bool is_type_class(NodeClass c) {
    return c == NodeClass::object_type || c == NodeClass::variable_type || c == NodeClass::reference_type ||
           c == NodeClass::data_type;
}

// Builds the ServerStatus structure by hand, so the order of the writes is the wire format and
// must not change. It takes the node map as an argument because read_item calls it from inside
// space_.read.
ExtensionObject server_status(const ServerConfig& config, const std::unordered_map<std::string, Node>& nodes) {
    Encoder e;
    // The start time comes from its own node. When that node is missing, has no value or holds
    // something other than a DateTime, the current time stands in.
    DateTime start = now_utc();
    if (auto it = nodes.find(node_id_text(n0(ns0::ServerStatusStartTime))); it != nodes.end()) {
        if (it->second.value.value && !it->second.value.value->values.empty()) {
            if (const auto* t = std::get_if<DateTime>(&it->second.value.value->values[0])) start = *t;
        }
    }
    e.date_time(start);
    e.date_time(now_utc());
    e.int32(0);  // Running
    e.string(std::string_view(config.product_uri));
    e.string(std::string_view("kelm-loom"));
    e.string(std::string_view(config.application_name));
    e.string(std::string_view("1"));
    e.string(std::string_view("1"));
    // The build date field, filled with the server's start time.
    e.date_time(start);
    // Seconds until shutdown and the shutdown reason, both empty for a running server.
    e.uint32(0);
    e.localized_text(LocalizedText{});
    return ExtensionObject{n0(msg::id::ServerStatusDataType), ExtensionObject::Encoding::binary, e.take()};
}

}  // namespace

// ---- Read

DataValue Connection::read_attribute(const Node& node, std::uint32_t attribute, TimestampsToReturn timestamps) const {
    // Some attributes exist on variables alone, others on variable types too, hence two flags.
    const bool variable = node.node_class == NodeClass::variable;
    const bool variable_like = variable || node.node_class == NodeClass::variable_type;
    // The numbers are the standard's attribute ids. A case that does not apply to the node's class
    // breaks out of the switch and ends in BadAttributeIdInvalid, the same as an unknown id.
    switch (attribute) {
        case 1: return good(Variant::scalar(node.id));
        case 2: return good(Variant::scalar(static_cast<std::int32_t>(node.node_class)));
        case 3: return good(Variant::scalar(node.browse_name));
        case 4: return good(Variant::scalar(node.display_name));
        case 5: return good(Variant::scalar(node.description));
        case 6:
        // The write masks of the node and of the user: no bit set, as no attribute can be written.
        case 7: return good(Variant::scalar(std::uint32_t{0}));
        case 8:
            if (!is_type_class(node.node_class)) break;
            return good(Variant::scalar(node.is_abstract));
        case 9:
            if (node.node_class != NodeClass::reference_type) break;
            return good(Variant::scalar(node.symmetric));
        case 10:
            if (node.node_class != NodeClass::reference_type) break;
            return good(Variant::scalar(node.inverse_name));
        case 11:
            if (node.node_class != NodeClass::view) break;
            return good(Variant::scalar(false));
        case 12:
            if (node.node_class != NodeClass::object && node.node_class != NodeClass::view) break;
            return good(Variant::scalar(node.event_notifier));
        case 13: {
            if (!variable) break;
            // Worked on as a copy, so filling in times and dropping fields for this one answer
            // leaves the node as it was.
            DataValue v = node.value;
            // The clock node is computed on each read, and its source timestamp with it. What the
            // node stores is not used.
            if (node.id == n0(ns0::ServerStatusCurrentTime)) {
                v.value = Variant::scalar(now_utc());
                v.source_timestamp = now_utc();
            }
            // A variable without a value answers with an empty Variant, so the value field itself
            // is present.
            if (!v.value) v.value = Variant();
            // A default status says nothing more than no status, so it is left out of the answer.
            if (v.status && *v.status == StatusCode{}) v.status.reset();
            // Each timestamp is dropped unless asked for. With source, the stored source time
            // stays and the server time goes; with server, the reverse; with both, the stored
            // source time goes out beside a server time taken now; with neither, both are removed.
            if (timestamps == TimestampsToReturn::server || timestamps == TimestampsToReturn::neither) {
                v.source_timestamp.reset();
            }
            if (timestamps == TimestampsToReturn::source || timestamps == TimestampsToReturn::neither) {
                v.server_timestamp.reset();
            } else {
                v.server_timestamp = now_utc();
            }
            return v;
        }
        case 14:
            if (!variable_like) break;
            return good(Variant::scalar(node.data_type));
        case 15:
            if (!variable_like) break;
            return good(Variant::scalar(node.value_rank));
        case 16:
            if (!variable_like) break;
            // Array dimensions: one entry of 0 for a one-dimensional array, meaning its length is
            // not fixed, and an empty list for any other rank.
            if (node.value_rank == 1) return good(Variant::array(BuiltinType::uint32, {Scalar(std::uint32_t{0})}));
            return good(Variant::array(BuiltinType::uint32, {}));
        case 17:
        case 18:
            if (!variable) break;
            // Access level and user access level are the same, so rights do not depend on who
            // asks.
            return good(Variant::scalar(node.access_level));
        case 19:
            if (!variable) break;
            // The same floor that apply_parameters puts under a requested sampling interval.
            return good(Variant::scalar(config_.limits.min_sampling_interval_ms));
        case 20:
            if (!variable) break;
            return good(Variant::scalar(false));
        case 27:
            if (!variable) break;
            // The same access bits as attribute 17, widened to the 32-bit type this attribute has.
            return good(Variant::scalar(static_cast<std::uint32_t>(node.access_level)));
        default: break;
    }
    return bad(status::BadAttributeIdInvalid);
}

// Reads one attribute of one node. Read requests, the trial read in create_monitored_items and the
// sampling in tick all come through here, so a change in its statuses reaches all three.
DataValue Connection::read_item(const ReadValueId& item, TimestampsToReturn timestamps) const {
    // Index ranges and data encodings are refused whatever the attribute, before the node is
    // looked up. An empty text counts as not given.
    if (item.index_range && !item.index_range->empty()) return bad(msg::code::BadIndexRangeInvalid);
    if (item.data_encoding.name.text && !item.data_encoding.name.text->empty()) {
        return bad(msg::code::BadDataEncodingInvalid);
    }
    DataValue out;
    // The return inside the lambda leaves the lambda alone; the result reaches the caller through
    // out.
    space_.read([&](const std::unordered_map<std::string, Node>& nodes) {
        auto it = nodes.find(node_id_text(item.node_id));
        if (it == nodes.end()) {
            out = bad(status::BadNodeIdUnknown);
            return;
        }
        out = read_attribute(it->second, item.attribute_id, timestamps);
        // The status structure is built at the moment of the read and replaces whatever the node
        // holds. The timestamps read_attribute chose stay, while a stored status is dropped
        // because it described the replaced value.
        if (item.attribute_id == kAttributeValue && it->second.id == n0(ns0::ServerStatus)) {
            out.value = Variant::scalar(server_status(config_, nodes));
            out.status.reset();
        }
    });
    return out;
}

// Checks run from the whole request to its parts: decoding, session, then size and parameters,
// each failing with a fault for the entire call. After that a bad item costs its own result and no
// other, and results keep the order of the request.
std::vector<std::uint8_t> Connection::read(Decoder& d) {
    const auto request = decode_read_request(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    if (session_for(request.header, error) == nullptr) return fault(request.header, error);
    if (request.nodes.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.nodes.size() > config_.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    // Compared as an integer because the enum holds a number from the request. 0 to 3 are the four
    // choices read_attribute tells apart.
    if (static_cast<std::int32_t>(request.timestamps) < 0 || static_cast<std::int32_t>(request.timestamps) > 3) {
        return fault(request.header, status::BadTimestampsToReturnInvalid);
    }
    // NaN needs its own test, since NaN < 0 is false. A valid age has no further effect: the nodes
    // are read anew for each request.
    if (request.max_age < 0 || std::isnan(request.max_age)) return fault(request.header, msg::code::BadMaxAgeInvalid);
    ReadResponse response;
    response.header = response_header(request.header);
    for (const auto& item : request.nodes) response.results.push_back(read_item(item, request.timestamps));
    return encode_message(type_id::ReadResponse, response);
}

// Answers every write with a refusal and changes no node. The request is still checked like a
// read, and each node gets its own status in request order.
std::vector<std::uint8_t> Connection::write(Decoder& d) {
    const auto request = msg::decode_write(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    if (session_for(request.header, error) == nullptr) return fault(request.header, error);
    if (request.nodes.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.nodes.size() > config_.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    std::vector<StatusCode> results;
    for (const auto& w : request.nodes) {
        // Read-only: nothing reaches a machine through this server.
        results.push_back(space_.exists(w.node_id) ? msg::code::BadNotWritable : status::BadNodeIdUnknown);
    }
    Encoder e;
    e.node_id(n0(msg::id::WriteResponse));
    encode(e, response_header(request.header));
    e.array(results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    // A length of -1 is a null array: no diagnostics. The other hand-encoded answers end the same
    // way.
    e.int32(-1);
    return e.take();
}

// ---- Browse

msg::BrowseResult Connection::page(Session& session, std::vector<msg::ReferenceDescription> all, std::uint32_t max) {
    // Returns the first max references and keeps the rest in the session under a continuation
    // point. With 250 references and max 100, Browse returns 100 and two BrowseNext calls return
    // 100 and 50, the last without a continuation point.
    msg::BrowseResult result;
    // 0 means the client sets no limit, so the server's own applies; it also caps a larger
    // request.
    if (max == 0 || max > config_.limits.browse_references_per_node) max = config_.limits.browse_references_per_node;
    if (all.size() <= max) {
        result.references = std::move(all);
        return result;
    }
    // Without room to keep the rest, no references are returned at all, so a client cannot take a
    // cut list for a complete one.
    if (session.continuation_points.size() >= config_.limits.continuation_points_per_session) {
        result.status = msg::code::BadNoContinuationPoints;
        return result;
    }
    // The elements are moved out first, then their emptied places are erased, which leaves all
    // holding exactly the rest.
    result.references.assign(std::make_move_iterator(all.begin()), std::make_move_iterator(all.begin() + max));
    all.erase(all.begin(), all.begin() + max);
    auto point = crypto::random_bytes(16);
    std::vector<std::uint8_t> key = point ? std::move(*point) : std::vector<std::uint8_t>(16, 0);
    // The page size is stored too, because browse_next has to cut the following pages to the size
    // Browse settled on.
    session.continuation_points[key] = ContinuationPoint{std::move(all), max};
    result.continuation_point.bytes = std::move(key);
    return result;
}

msg::BrowseResult Connection::browse_node(Session& session, const msg::BrowseDescription& description,
                                          std::uint32_t max) {
    // Gathers the matching references of one node, then hands them to page. Failures are put in
    // the result's status, so one bad node does not fail the others of the request.
    msg::BrowseResult result;
    // 0 is forward, 1 inverse and 2 both, as the direction tests in the loop below use them.
    if (description.direction < 0 || description.direction > 2) {
        result.status = msg::code::BadBrowseDirectionInvalid;
        return result;
    }
    std::vector<msg::ReferenceDescription> all;
    space_.read([&](const std::unordered_map<std::string, Node>& nodes) {
        auto it = nodes.find(node_id_text(description.node_id));
        if (it == nodes.end()) {
            result.status = status::BadNodeIdUnknown;
            return;
        }
        // A null reference type means no filter. Any other must name an existing reference type
        // node, or the result is an error instead of an empty list.
        const bool any_type = description.reference_type.is_null();
        if (!any_type) {
            auto type = nodes.find(node_id_text(description.reference_type));
            if (type == nodes.end() || type->second.node_class != NodeClass::reference_type) {
                result.status = msg::code::BadReferenceTypeIdInvalid;
                return;
            }
        }
        // Climbs from type towards its ancestors by following the inverse HasSubtype reference of
        // each node. A type counts as a subtype of itself.
        auto subtype_of = [&](const NodeId& type, const NodeId& base) {
            NodeId current = type;
            // The bound ends the walk even if the references form a loop. It compares the type
            // itself and up to 15 ancestors.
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
        };
        for (const auto& r : it->second.references) {
            if (description.direction == 0 && !r.forward) continue;
            if (description.direction == 1 && r.forward) continue;
            if (!any_type && !(r.type == description.reference_type ||
                               (description.include_subtypes && subtype_of(r.type, description.reference_type)))) {
                continue;
            }
            auto target = nodes.find(node_id_text(r.target));
            // A reference whose target is not in the address space is passed over, since its
            // description could not be filled in.
            if (target == nodes.end()) continue;
            const Node& t = target->second;
            // A mask of 0 lets all classes through. Class values are single bits, so mask 3 passes
            // objects (1) and variables (2) and skips methods (4).
            if (description.node_class_mask != 0 &&
                (description.node_class_mask & static_cast<std::uint32_t>(t.node_class)) == 0) {
                continue;
            }
            msg::ReferenceDescription ref;
            // Each bit asks for one field, and the fields not asked for keep their defaults. Mask
            // 9, for example, is 1 + 8: reference type and browse name. The direction and the
            // target's id are filled in whatever the mask.
            const std::uint32_t mask = description.result_mask;
            if (mask & 1u) ref.reference_type = r.type;
            ref.forward = r.forward;
            ref.node_id.node_id = t.id;
            if (mask & 4u) ref.node_class = static_cast<std::int32_t>(t.node_class);
            if (mask & 8u) ref.browse_name = t.browse_name;
            if (mask & 16u) ref.display_name = t.display_name;
            // Only objects and variables have a type definition. It is found as the target of
            // their forward HasTypeDefinition reference.
            if ((mask & 32u) && (t.node_class == NodeClass::object || t.node_class == NodeClass::variable)) {
                for (const auto& tr : t.references) {
                    if (tr.forward && tr.type == n0(ns0::HasTypeDefinition)) ref.type_definition.node_id = tr.target;
                }
            }
            all.push_back(std::move(ref));
        }
    });
    // The returns inside the lambda do not leave this method, so an error set there is caught
    // here, before paging could replace the result.
    if (result.status.is_bad()) return result;
    return page(session, std::move(all), max);
}

std::vector<std::uint8_t> Connection::browse(Decoder& d) {
    const auto request = msg::decode_browse(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    if (request.nodes.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.nodes.size() > config_.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    Encoder e;
    e.node_id(n0(msg::id::BrowseResponse));
    encode(e, response_header(request.header));
    // The count goes first by hand because the results are encoded one at a time as they are made.
    // The loop must write exactly this many.
    e.int32(static_cast<std::int32_t>(request.nodes.size()));
    for (const auto& n : request.nodes) encode(e, browse_node(*session, n, request.max_references));
    e.int32(-1);
    return e.take();
}

// Continues or releases earlier browses. The release flag covers the whole request, and each
// continuation point gets its own result, so an unknown one does not stop the others.
std::vector<std::uint8_t> Connection::browse_next(Decoder& d) {
    const auto request = msg::decode_browse_next(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    if (request.continuation_points.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.continuation_points.size() > config_.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    Encoder e;
    e.node_id(n0(msg::id::BrowseNextResponse));
    encode(e, response_header(request.header));
    e.int32(static_cast<std::int32_t>(request.continuation_points.size()));
    for (const auto& cp : request.continuation_points) {
        msg::BrowseResult result;
        // A missing byte string is looked up as an empty one.
        auto it = session->continuation_points.find(cp.bytes.value_or(std::vector<std::uint8_t>{}));
        if (it == session->continuation_points.end()) {
            result.status = msg::code::BadContinuationPointInvalid;
        } else {
            // The point is taken out before paging: it can be used once, and its slot is free for
            // the new point that page makes if more is left. On release nothing else is done, and
            // the client gets an empty result.
            ContinuationPoint point = std::move(it->second);
            session->continuation_points.erase(it);
            if (!request.release) result = page(*session, std::move(point.rest), point.max);
        }
        encode(e, result);
    }
    e.int32(-1);
    return e.take();
}

// Follows each path of browse names from its start node and returns the nodes it ends at. A path
// that fails gets its own status and no targets, while the others go on.
std::vector<std::uint8_t> Connection::translate(Decoder& d) {
    const auto request = msg::decode_translate(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    if (session_for(request.header, error) == nullptr) return fault(request.header, error);
    if (request.paths.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.paths.size() > config_.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    Encoder e;
    e.node_id(n0(msg::id::TranslateResponse));
    encode(e, response_header(request.header));
    e.int32(static_cast<std::int32_t>(request.paths.size()));
    for (const auto& path : request.paths) {
        StatusCode result;
        // The set of nodes reached so far. Each path element replaces it with the matching targets
        // one step further, so a path may branch and end at several nodes.
        std::vector<NodeId> current{path.start};
        if (path.elements.empty()) {
            result = status::BadNothingToDo;
        } else if (!space_.exists(path.start)) {
            result = status::BadNodeIdUnknown;
        } else {
            for (const auto& element : path.elements) {
                // A name is required in every element, the last included. The error stops this
                // path and is kept by the is_bad test after the loop.
                if (!element.target_name.name.text || element.target_name.name.text->empty()) {
                    result = msg::code::BadBrowseNameInvalid;
                    break;
                }
                std::vector<NodeId> next;
                for (const auto& node : current) {
                    auto found = space_.find(node);
                    if (!found) continue;
                    for (const auto& r : found->references) {
                        // The two flags have opposite senses: equal values mean the reference
                        // points the wrong way. With is_inverse false, only forward references
                        // pass.
                        if (r.forward == element.is_inverse) continue;
                        if (!element.reference_type.is_null() &&
                            !(r.type == element.reference_type ||
                              (element.include_subtypes && space_.is_subtype(r.type, element.reference_type)))) {
                            continue;
                        }
                        auto target = space_.find(r.target);
                        // The whole qualified name is compared, so the namespace has to match as
                        // well as the text.
                        if (target && target->browse_name == element.target_name) next.push_back(r.target);
                    }
                }
                current = std::move(next);
                // Nothing matched this element, so later ones cannot match either. An empty set
                // becomes BadNoMatch below.
                if (current.empty()) break;
            }
            if (!result.is_bad() && current.empty()) result = msg::code::BadNoMatch;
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
    }
    e.int32(-1);
    return e.take();
}

// ---- subscriptions

namespace {

// Turns what the client asked for into what the server grants; create and modify both return these
// values. An interval that is NaN or infinite becomes the server's minimum, and none is longer
// than 3,600,000 ms, one hour.
void revise(const ServerLimits& limits, const msg::SubscriptionParameters& p, Subscription& s) {
    s.interval_ms = std::isfinite(p.publishing_interval)
                        ? std::max(p.publishing_interval, limits.min_publishing_interval_ms)
                        : limits.min_publishing_interval_ms;
    s.interval_ms = std::min(s.interval_ms, 3'600'000.0);
    // At least 1, so that a request for 0 still gets keep-alives. The upper bound also keeps the
    // multiplication by 3 far from overflow.
    s.keep_alive_count = std::clamp<std::uint32_t>(p.keep_alive_count, 1, 10'000);
    // The lifetime is at least three keep-alive intervals.
    s.lifetime_count = std::max<std::uint32_t>(p.lifetime_count, s.keep_alive_count * 3);
    // The cap cannot break the rule above: the keep-alive count is at most 10,000, so three times
    // it is at most 30,000. A request of 0 and 0 gives a keep-alive count of 1 and a lifetime of
    // 3.
    s.lifetime_count = std::min<std::uint32_t>(s.lifetime_count, 100'000);
    s.max_notifications = p.max_notifications;
}

}  // namespace

std::vector<std::uint8_t> Connection::create_subscription(Decoder& d) {
    const auto request = msg::decode_create_subscription(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    if (session->subscriptions.size() >= config_.limits.subscriptions_per_session) {
        return fault(request.header, msg::code::BadTooManySubscriptions);
    }
    // Shared by all connections of the process, hence atomic. Ids are handed out in one sequence,
    // not one per session.
    static std::atomic<std::uint32_t> next_id{1};
    Subscription s;
    s.id = next_id.fetch_add(1);
    revise(config_.limits, request.parameters, s);
    s.enabled = request.parameters.publishing_enabled;
    // The first publish comes one full interval from now. Counting in microseconds keeps fractions
    // of a millisecond: 0.5 ms becomes 500.
    s.next_publish = Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(s.interval_ms * 1000));
    Encoder e;
    e.node_id(n0(msg::id::CreateSubscriptionResponse));
    encode(e, response_header(request.header));
    // The granted values are written before the subscription is moved into the session below; s
    // must not be used after that.
    e.uint32(s.id);
    e.float64(s.interval_ms);
    e.uint32(s.lifetime_count);
    e.uint32(s.keep_alive_count);
    session->subscriptions.emplace(s.id, std::move(s));
    return e.take();
}

std::vector<std::uint8_t> Connection::modify_subscription(Decoder& d) {
    const auto request = msg::decode_modify_subscription(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto it = session->subscriptions.find(request.subscription_id);
    if (it == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    // Changes the subscription in place. Its id, queue, items and publishing mode stay, and the
    // answer returns the revised numbers, which may differ from those asked for.
    revise(config_.limits, request.parameters, it->second);
    Encoder e;
    e.node_id(n0(msg::id::ModifySubscriptionResponse));
    encode(e, response_header(request.header));
    e.float64(it->second.interval_ms);
    e.uint32(it->second.lifetime_count);
    e.uint32(it->second.keep_alive_count);
    return e.take();
}

// Turns publishing on or off for each listed subscription. While it is off, items are still
// sampled and queued, and tick sends keep-alives in place of the data.
std::vector<std::uint8_t> Connection::set_publishing_mode(Decoder& d) {
    const auto request = msg::decode_set_publishing_mode(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    if (request.ids.empty()) return fault(request.header, status::BadNothingToDo);
    std::vector<StatusCode> results;
    for (auto id : request.ids) {
        auto it = session->subscriptions.find(id);
        if (it == session->subscriptions.end()) {
            results.push_back(msg::code::BadSubscriptionIdInvalid);
        } else {
            it->second.enabled = request.flag;
            results.push_back(status::Good);
        }
    }
    Encoder e;
    e.node_id(n0(msg::id::SetPublishingModeResponse));
    encode(e, response_header(request.header));
    e.array(results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> Connection::delete_subscriptions(Decoder& d) {
    const auto request = msg::decode_delete_subscriptions(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    if (request.ids.empty()) return fault(request.header, status::BadNothingToDo);
    std::vector<StatusCode> results;
    // An id listed twice succeeds the first time and is reported invalid the second, as the
    // subscription is gone by then.
    for (auto id : request.ids) {
        auto it = session->subscriptions.find(id);
        if (it == session->subscriptions.end()) {
            results.push_back(msg::code::BadSubscriptionIdInvalid);
        } else {
            // The session's item count covers all its subscriptions, so the items that go with
            // this one are taken off. It has to come before the erase, which ends the iterator.
            session->monitored_items -= static_cast<std::uint32_t>(it->second.items.size());
            session->subscriptions.erase(it);
            results.push_back(status::Good);
        }
    }
    // With no subscription left, waiting Publish requests have nothing to wait for.
    if (session->subscriptions.empty()) {
        for (const auto& p : session->publishes) {
            RequestHeader h;
            h.request_handle = p.request_handle;
            // Each fault answers its own earlier request, so it goes to the outbox under that
            // request's id, apart from the answer returned here.
            outbox_.push_back(Outgoing{p.request_id, fault(h, msg::code::BadNoSubscription)});
        }
        session->publishes.clear();
    }
    Encoder e;
    e.node_id(n0(msg::id::DeleteSubscriptionsResponse));
    encode(e, response_header(request.header));
    e.array(results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    e.int32(-1);
    return e.take();
}

namespace {

// Settles the client's wishes within the server's limits, for both create and modify. The item's
// id, mode, last value and next sample time are left alone, so a modified item goes on from where
// it was.
void apply_parameters(const ServerLimits& limits, const msg::MonitoringParameters& p, MonitoredItem& item) {
    item.client_handle = p.client_handle;
    // NaN and infinity become the minimum, and so does a negative interval, which the minimum
    // exceeds. The upper bound is one hour.
    item.sampling_ms = std::isfinite(p.sampling_interval)
                           ? std::max(p.sampling_interval, limits.min_sampling_interval_ms)
                           : limits.min_sampling_interval_ms;
    item.sampling_ms = std::min(item.sampling_ms, 3'600'000.0);
    // A queue size of 0 becomes 1 and 500 becomes 100. The client learns the result from the
    // answer.
    item.queue_size = std::clamp<std::uint32_t>(p.queue_size, 1, 100);
    item.discard_oldest = p.discard_oldest;
}

}  // namespace

// Adds items to one subscription. Faults cover the request as a whole; after those checks each
// item succeeds or fails alone, with one result in request order.
std::vector<std::uint8_t> Connection::create_monitored_items(Decoder& d) {
    const auto request = msg::decode_create_monitored_items(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    if (request.items.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.items.size() > config_.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    if (request.timestamps < 0 || request.timestamps > 3) {
        return fault(request.header, status::BadTimestampsToReturnInvalid);
    }
    static std::atomic<std::uint32_t> next_id{1};
    Encoder e;
    e.node_id(n0(msg::id::CreateMonitoredItemsResponse));
    encode(e, response_header(request.header));
    e.int32(static_cast<std::int32_t>(request.items.size()));
    for (const auto& c : request.items) {
        StatusCode result;
        MonitoredItem item;
        // Checked anew for each item, against the count over all the session's subscriptions. With
        // a limit of 100 and 98 in use, a request for five valid items creates two and refuses
        // three.
        if (session->monitored_items >= config_.limits.monitored_items_per_session) {
            result = msg::code::BadTooManyMonitoredItems;
        } else if (c.mode < 0 || c.mode > 2) {
            result = msg::code::BadMonitoringModeInvalid;
        } else {
            // A trial read, to refuse an item that names nothing readable. Its value is thrown
            // away.
            const DataValue probe = read_item(c.item, TimestampsToReturn::neither);
            // Only these four statuses mean that the request itself is wrong. Any other bad status
            // may be the variable's present state, which is something to report to the client, so
            // the item is created.
            if (probe.status &&
                (*probe.status == status::BadNodeIdUnknown || *probe.status == status::BadAttributeIdInvalid ||
                 *probe.status == msg::code::BadIndexRangeInvalid ||
                 *probe.status == msg::code::BadDataEncodingInvalid)) {
                result = *probe.status;
            }
        }
        if (!result.is_bad()) {
            item.id = next_id.fetch_add(1);
            item.item = c.item;
            item.mode = c.mode;
            item.timestamps = static_cast<TimestampsToReturn>(request.timestamps);
            apply_parameters(config_.limits, c.parameters, item);
            // Due at once, so the next tick takes the first sample unless the item is disabled.
            item.next_sample = Clock::now();
            ++session->monitored_items;
        }
        // A refused item still writes all five fields, with an interval and queue size of 0,
        // because the client reads the results one after another.
        e.status_code(result);
        e.uint32(item.id);
        e.float64(result.is_bad() ? 0 : item.sampling_ms);
        e.uint32(result.is_bad() ? 0 : item.queue_size);
        e.extension_object(ExtensionObject{});
        // Moved into the subscription last, since the fields above are still read from item. The
        // map key is the item id that later calls must name.
        if (!result.is_bad()) sub->second.items.emplace(item.id, std::move(item));
    }
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> Connection::modify_monitored_items(Decoder& d) {
    const auto request = msg::decode_modify_monitored_items(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    if (request.items.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.timestamps < 0 || request.timestamps > 3) {
        return fault(request.header, status::BadTimestampsToReturnInvalid);
    }
    Encoder e;
    e.node_id(n0(msg::id::ModifyMonitoredItemsResponse));
    encode(e, response_header(request.header));
    e.int32(static_cast<std::int32_t>(request.items.size()));
    // Each item is found by its server id within this subscription. An unknown id gets a status
    // and zeros, and the rest are still modified.
    for (const auto& m : request.items) {
        auto it = sub->second.items.find(m.id);
        if (it == sub->second.items.end()) {
            e.status_code(msg::code::BadMonitoredItemIdInvalid);
            e.float64(0);
            e.uint32(0);
        } else {
            apply_parameters(config_.limits, m.parameters, it->second);
            // The timestamps choice is given once per request and takes effect from the item's
            // next sample.
            it->second.timestamps = static_cast<TimestampsToReturn>(request.timestamps);
            e.status_code(status::Good);
            e.float64(it->second.sampling_ms);
            e.uint32(it->second.queue_size);
        }
        e.extension_object(ExtensionObject{});
    }
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> Connection::set_monitoring_mode(Decoder& d) {
    const auto request = msg::decode_set_monitoring_mode(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    if (request.ids.empty()) return fault(request.header, status::BadNothingToDo);
    // 0 is disabled, 1 samples without reporting and 2 samples and reports, as tick treats them.
    // One mode serves all the ids, so a wrong one fails the request before any item changes.
    if (request.mode < 0 || request.mode > 2) return fault(request.header, msg::code::BadMonitoringModeInvalid);
    std::vector<StatusCode> results;
    for (auto id : request.ids) {
        auto it = sub->second.items.find(id);
        if (it == sub->second.items.end()) {
            results.push_back(msg::code::BadMonitoredItemIdInvalid);
        } else {
            // The last sampled value stays, so an item switched to reporting queues its next
            // change, not the value it already saw.
            it->second.mode = request.mode;
            results.push_back(status::Good);
        }
    }
    Encoder e;
    e.node_id(n0(msg::id::SetMonitoringModeResponse));
    encode(e, response_header(request.header));
    e.array(results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    e.int32(-1);
    return e.take();
}

std::vector<std::uint8_t> Connection::delete_monitored_items(Decoder& d) {
    const auto request = msg::decode_delete_monitored_items(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    if (request.ids.empty()) return fault(request.header, status::BadNothingToDo);
    std::vector<StatusCode> results;
    for (auto id : request.ids) {
        // Erasing by key tells whether the item existed, and the session's count goes down only
        // then. An id listed twice is therefore counted once.
        if (sub->second.items.erase(id) > 0) {
            --session->monitored_items;
            results.push_back(status::Good);
        } else {
            results.push_back(msg::code::BadMonitoredItemIdInvalid);
        }
    }
    Encoder e;
    e.node_id(n0(msg::id::DeleteMonitoredItemsResponse));
    encode(e, response_header(request.header));
    e.array(results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    e.int32(-1);
    return e.take();
}

// Returns an answer only when it is a fault. An empty optional means that the request waits in the
// session, and publish_one or a refusal answers it through the outbox under request_id.
std::optional<std::vector<std::uint8_t>> Connection::publish(std::uint32_t request_id, Decoder& d) {
    const auto request = msg::decode_publish(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    PendingPublish pending;
    pending.request_id = request_id;
    pending.request_handle = request.header.request_handle;
    // A timeout hint of 0 means no time limit, so the expiry is set where tick's test cannot reach
    // it.
    pending.expires = request.header.timeout_hint == 0
                          ? Clock::time_point::max()
                          : Clock::now() + std::chrono::milliseconds(request.header.timeout_hint);
    // Acknowledged messages are dropped from the kept ones at once. The results wait with the
    // request and go out in its answer, in the order of the acknowledgements.
    for (const auto& ack : request.acknowledgements) {
        auto it = session->subscriptions.find(ack.subscription_id);
        if (it == session->subscriptions.end()) {
            pending.ack_results.push_back(msg::code::BadSubscriptionIdInvalid);
        } else if (it->second.sent.erase(ack.sequence_number) == 0) {
            pending.ack_results.push_back(StatusCode{0x807A0000});  // BadSequenceNumberUnknown
        } else {
            pending.ack_results.push_back(status::Good);
        }
    }
    // Nothing would ever answer the request without a subscription, so it is refused instead of
    // queued.
    if (session->subscriptions.empty()) return fault(request.header, msg::code::BadNoSubscription);
    // The queue is bounded by refusing the oldest request, not the new one. That request is copied
    // out before the pop because its id and handle are needed for the fault.
    if (session->publishes.size() >= config_.limits.publish_requests_per_session) {
        const PendingPublish oldest = session->publishes.front();
        session->publishes.pop_front();
        RequestHeader h;
        h.request_handle = oldest.request_handle;
        outbox_.push_back(Outgoing{oldest.request_id, fault(h, msg::code::BadTooManyPublishRequests)});
    }
    session->publishes.push_back(std::move(pending));
    return std::nullopt;
}

std::vector<std::uint8_t> Connection::republish(Decoder& d) {
    const auto request = msg::decode_republish(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    Session* session = session_for(request.header, error);
    if (session == nullptr) return fault(request.header, error);
    auto sub = session->subscriptions.find(request.subscription_id);
    if (sub == session->subscriptions.end()) return fault(request.header, msg::code::BadSubscriptionIdInvalid);
    // Messages are kept until acknowledged or pushed out by newer ones, so an old number may be
    // gone. Fetching one does not remove it: the client can ask again.
    auto it = sub->second.sent.find(request.sequence_number);
    if (it == sub->second.sent.end()) return fault(request.header, msg::code::BadMessageNotAvailable);
    Encoder e;
    e.node_id(n0(msg::id::RepublishResponse));
    encode(e, response_header(request.header));
    // Already encoded when first sent, so the same sequence number and publish time are repeated.
    e.raw(it->second);
    return e.take();
}

bool Connection::publish_one(Session& session, Subscription& s, bool keep_alive) {
    // Without a waiting request nothing is touched: the queue, sequence number and counters stay,
    // and tick counts the interval as starved.
    if (session.publishes.empty()) return false;
    PendingPublish pending = std::move(session.publishes.front());
    session.publishes.pop_front();

    Encoder notification;
    // A keep-alive carries the number the next data message will have and does not use it up.
    // After message 7, a keep-alive says 8, and so does the next message with data.
    const std::uint32_t sequence = s.next_sequence;
    notification.uint32(sequence);
    notification.date_time(now_utc());
    bool more = false;
    if (keep_alive) {
        notification.int32(0);
    } else {
        std::size_t count = s.queue.size();
        // 0 means no limit. With 250 changes queued and a limit of 100, 100 go out with the more
        // flag set and 150 stay queued for a later publish.
        if (s.max_notifications != 0 && count > s.max_notifications) {
            count = s.max_notifications;
            more = true;
        }
        Encoder body;
        body.int32(static_cast<std::int32_t>(count));
        // The count was fixed beforehand because each pass shortens the queue.
        for (std::size_t i = 0; i < count; ++i) {
            body.uint32(s.queue.front().first);
            body.data_value(s.queue.front().second);
            s.queue.pop_front();
        }
        body.int32(-1);
        notification.int32(1);
        notification.extension_object(
            ExtensionObject{n0(msg::id::DataChangeNotification), ExtensionObject::Encoding::binary, body.take()});
        // After the largest number the sequence goes on at 1; 0 is skipped.
        s.next_sequence = sequence == 0xFFFFFFFFu ? 1 : sequence + 1;
        // Kept before the list of available numbers is built below, so that list includes the
        // message now being sent.
        s.sent[sequence] = notification.bytes();
        while (s.sent.size() > kRetransmitKept) s.sent.erase(s.sent.begin());
    }
    Encoder e;
    e.node_id(n0(msg::id::PublishResponse));
    // Only the handle of the waiting request was kept, and that is all the response header takes
    // from it.
    RequestHeader h;
    h.request_handle = pending.request_handle;
    encode(e, response_header(h));
    e.uint32(s.id);
    std::vector<std::uint32_t> available;
    for (const auto& [seq, _] : s.sent) available.push_back(seq);
    e.array(available, [](Encoder& enc, std::uint32_t v) { enc.uint32(v); });
    e.boolean(more);
    e.raw(notification.bytes());
    e.array(pending.ack_results, [](Encoder& enc, StatusCode c) { enc.status_code(c); });
    e.int32(-1);
    outbox_.push_back(Outgoing{pending.request_id, e.take()});
    // Any answer, data or keep-alive, shows the client is still there, so both counters start
    // again. Clearing first_message ends the early keep-alive of a new subscription.
    s.idle_intervals = 0;
    s.starved_intervals = 0;
    s.first_message = false;
    return true;
}

void Connection::tick() {
    // One time for the whole pass, so all sessions, items and subscriptions are judged against the
    // same moment.
    const auto now = Clock::now();
    std::vector<NodeId> expired;
    for (auto& [key, session] : sessions_) {
        // A session with a Publish waiting is not idle, however long ago its last call was. Its
        // close waits until after the loop, so sessions_ does not change while it is walked.
        if (now - session.last_used > std::chrono::milliseconds(static_cast<std::int64_t>(session.timeout_ms)) &&
            session.publishes.empty()) {
            expired.push_back(session.token);
            continue;
        }
        // Runs before the subscriptions are served, so they do not spend a notification on a
        // request that has expired.
        while (!session.publishes.empty() && session.publishes.front().expires < now) {
            RequestHeader h;
            h.request_handle = session.publishes.front().request_handle;
            outbox_.push_back(Outgoing{session.publishes.front().request_id, fault(h, status::BadTimeout)});
            session.publishes.pop_front();
        }
        // A request still waiting counts as use: the timeout starts only once none is left.
        if (!session.publishes.empty()) session.last_used = now;
        std::vector<std::uint32_t> ended;
        for (auto& [id, s] : session.subscriptions) {
            // Sampling runs on each item's own interval, whether or not the subscription is due or
            // enabled, and before publishing, so a fresh change can leave in the same tick.
            for (auto& [item_id, item] : s.items) {
                if (item.mode == 0 || now < item.next_sample) continue;
                // Counted from now and not from the missed time, so a late tick leads to one
                // sample and not a burst to catch up.
                item.next_sample = now + std::chrono::microseconds(static_cast<std::int64_t>(item.sampling_ms * 1000));
                DataValue value = read_item(item.item, item.timestamps);
                // The first sample has nothing to compare with and counts as a change, which gives
                // the client its initial value.
                if (item.last && same_value(*item.last, value)) continue;
                // Stored for items that sample without reporting too, before the mode test below
                // drops their change.
                item.last = value;
                if (item.mode != 2) continue;
                // With a queue of one, a newer value replaces the one still waiting, in its place
                // in the queue, so the client gets the latest.
                if (item.queue_size <= 1) {
                    auto queued = std::find_if(s.queue.begin(), s.queue.end(),
                                               [&](const auto& q) { return q.first == item.client_handle; });
                    if (queued != s.queue.end()) {
                        queued->second = std::move(value);
                        continue;
                    }
                }
                if (s.queue.size() >= config_.limits.notifications_per_subscription) {
                    // The oldest change gives way; the client sees the overflow bit.
                    s.queue.pop_front();
                    // The bit is added to the code, so the status itself survives. item.last was
                    // set earlier, without the bit, so the next sample is compared with the plain
                    // status.
                    value.status = StatusCode{value.status.value_or(StatusCode{}).code | msg::code::InfoOverflow};
                }
                s.queue.emplace_back(item.client_handle, std::move(value));
            }
            if (now < s.next_publish) continue;
            s.next_publish = now + std::chrono::microseconds(static_cast<std::int64_t>(s.interval_ms * 1000));
            // A disabled subscription is treated as having no data: its queue waits while
            // keep-alives go on.
            const bool has_data = s.enabled && !s.queue.empty();
            if (has_data) {
                if (!publish_one(session, s, false)) ++s.starved_intervals;
            } else {
                // With a keep-alive count of 3, the third empty interval in a row sends one and
                // publish_one resets the count. If no request waits, the count stays at or past
                // the limit, so the next empty interval tries again.
                ++s.idle_intervals;
                if (s.first_message || s.idle_intervals >= s.keep_alive_count) {
                    if (!publish_one(session, s, true)) ++s.starved_intervals;
                }
            }
            // Strictly more: with a lifetime count of 30, the 31st starved interval since the last
            // answer ends the subscription. Erasing it here would invalidate the loop, so its id
            // is only noted.
            if (s.starved_intervals > s.lifetime_count) ended.push_back(id);
        }
        for (auto id : ended) {
            // The items are counted while the subscription still exists, so the session's total
            // makes room for new ones.
            session.monitored_items -= static_cast<std::uint32_t>(session.subscriptions[id].items.size());
            session.subscriptions.erase(id);
        }
    }
    for (const auto& token : expired) close_session(token);
}

}  // namespace kelm::opcua
