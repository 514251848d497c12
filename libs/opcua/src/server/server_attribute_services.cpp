/*
 * Answers the Read and Write requests of a session. Both decode the request, look up the session
 * and check the number of operations; a failure there gives one fault for the whole request, while
 * trouble with a single node becomes that node's own result. Read takes each item through
 * read_item, which finds the node under the address space's shared lock and lets read_attribute
 * produce the value. Write changes nothing and answers each node with a refusal.
 */
#include "server/server_attribute_services.hpp"

#include <algorithm>
#include <cmath>

#include "server/server_service_support.hpp"

namespace kelm::opcua::attribute_services {

namespace msg = server_msg;

namespace {

// The node classes that carry the IsAbstract attribute; instances such as objects and variables do
// not.
bool is_type_class(NodeClass c) {
    return c == NodeClass::object_type || c == NodeClass::variable_type || c == NodeClass::reference_type ||
           c == NodeClass::data_type;
}

// Works on the node map it is given, because it runs inside the space's read callback, where
// locking again is not allowed. The binary form carries no field names, so the order of the calls
// below is the layout clients decode and must not change.
ExtensionObject server_status(const ServerConfig& config, const std::unordered_map<std::string, Node>& nodes) {
    Encoder e;
    // The present time stands in if the StartTime variable is missing, empty or holds something
    // other than a DateTime.
    DateTime start = DateTime::now();
    if (auto it = nodes.find(node_id_text(n0(ns0::ServerStatusStartTime))); it != nodes.end()) {
        if (it->second.value.value && !it->second.value.value->values.empty()) {
            if (const auto* t = std::get_if<DateTime>(&it->second.value.value->values[0])) start = *t;
        }
    }
    e.date_time(start);
    e.date_time(DateTime::now());
    e.int32(0);  // Running
    e.string(std::string_view(config.product_uri));
    e.string(std::string_view("kelm-loom"));
    e.string(std::string_view(config.application_name));
    e.string(std::string_view("1"));
    e.string(std::string_view("1"));
    e.date_time(start);
    e.uint32(0);
    e.localized_text(LocalizedText{});
    return ExtensionObject{n0(msg::id::ServerStatusDataType), ExtensionObject::Encoding::binary, e.take()};
}

// Maps the attribute numbers of OPC UA to fields of the node. A break means that this node class
// does not have the attribute, and it leads to the same BadAttributeIdInvalid as an unknown
// number.
DataValue read_attribute(const ServerConfig& config, const Node& node, std::uint32_t attribute,
                         TimestampsToReturn timestamps) {
    const bool variable = node.node_class == NodeClass::variable;
    const bool variable_like = variable || node.node_class == NodeClass::variable_type;
    switch (attribute) {
        case 1: return good(Variant::scalar(node.id));
        case 2: return good(Variant::scalar(static_cast<std::int32_t>(node.node_class)));
        case 3: return good(Variant::scalar(node.browse_name));
        case 4: return good(Variant::scalar(node.display_name));
        case 5: return good(Variant::scalar(node.description));
        case 6:
        // Both write masks are zero, so no attribute is offered as writable, in line with write()
        // below.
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
            // A copy, since the node is shared with other readers and the changes below are meant
            // for this answer alone.
            DataValue v = node.value;
            // Computed at the read, so that is also when they reached the server.
            if (node.id == n0(ns0::ServerStatusCurrentTime) || node.id == n0(ns0::ServerStatus)) {
                // One clock reading serves the value and both timestamps, so they agree exactly.
                // For ServerStatus only the timestamps are set here; read_item puts in the value.
                const DateTime now = DateTime::now();
                if (node.id == n0(ns0::ServerStatusCurrentTime)) v.value = Variant::scalar(now);
                v.source_timestamp = now;
                v.server_timestamp = now;
            }
            if (!v.value) v.value = Variant();
            // A value without a status counts as Good in OPC UA, so the default code need not be
            // sent.
            if (v.status && *v.status == StatusCode{}) v.status.reset();
            // Each test drops the timestamp that was not asked for: with "server" the source time
            // goes, with "source" the server time, and with "neither" both.
            if (timestamps == TimestampsToReturn::server || timestamps == TimestampsToReturn::neither) {
                v.source_timestamp.reset();
            }
            // The server timestamp is when the value reached the server; the
            // time of the read stands in only for a value written without one.
            if (timestamps == TimestampsToReturn::source || timestamps == TimestampsToReturn::neither) {
                v.server_timestamp.reset();
            } else if (!v.server_timestamp) {
                v.server_timestamp = DateTime::now();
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
            // One dimension of length 0, which in OPC UA means that the length is not fixed. Any
            // other rank gets an empty list.
            if (node.value_rank == 1) return good(Variant::array(BuiltinType::uint32, {Scalar(std::uint32_t{0})}));
            return good(Variant::array(BuiltinType::uint32, {}));
        // The access level and the user's access level are the same here, as the node holds a
        // single one for all users.
        case 17:
        case 18:
            if (!variable) break;
            return good(Variant::scalar(node.access_level));
        case 19:
            if (!variable) break;
            return good(Variant::scalar(config.limits.min_sampling_interval_ms));
        case 20:
            if (!variable) break;
            return good(Variant::scalar(false));
        case 27:
            if (!variable) break;
            return good(Variant::scalar(static_cast<std::uint32_t>(node.access_level)));
        default: break;
    }
    return bad(status::BadAttributeIdInvalid);
}

}  // namespace

// Index ranges and named encodings are turned down before the node is looked up, so such an item
// gets that error even if its node does not exist. Each call locks on its own, so an update may
// fall between two items of one request.
DataValue read_item(const ServiceContext& context, const ReadValueId& item, TimestampsToReturn timestamps) {
    if (item.index_range && !item.index_range->empty()) return bad(msg::code::BadIndexRangeInvalid);
    if (item.data_encoding.name.text && !item.data_encoding.name.text->empty()) {
        return bad(msg::code::BadDataEncodingInvalid);
    }
    // Filled under the lock and encoded by the caller after it is released, so a large answer does
    // not hold up writers.
    DataValue out;
    context.space.read([&](const std::unordered_map<std::string, Node>& nodes) {
        auto it = nodes.find(node_id_text(item.node_id));
        if (it == nodes.end()) {
            out = bad(status::BadNodeIdUnknown);
            return;
        }
        out = read_attribute(context.config, it->second, item.attribute_id, timestamps);
        // The stored ServerStatus value is empty, so the structure is built here, where the whole
        // node map is at hand; the timestamps chosen by read_attribute are kept.
        if (item.attribute_id == kAttributeValue && it->second.id == n0(ns0::ServerStatus)) {
            out.value = Variant::scalar(server_status(context.config, nodes));
            out.status.reset();
        }
    });
    return out;
}

std::vector<std::uint8_t> read(ServiceContext& context, Decoder& d) {
    const auto request = decode_read_request(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    if (context.sessions.find(request.header, error) == nullptr) return fault(request.header, error);
    if (request.nodes.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.nodes.size() > context.config.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    // The enum is filled from the wire and may hold a number outside its four values, 0 to 3.
    if (static_cast<std::int32_t>(request.timestamps) < 0 || static_cast<std::int32_t>(request.timestamps) > 3) {
        return fault(request.header, status::BadTimestampsToReturnInvalid);
    }
    // NaN needs its own test because every comparison with it is false, so NaN < 0 would let it
    // through.
    if (request.max_age < 0 || std::isnan(request.max_age)) return fault(request.header, msg::code::BadMaxAgeInvalid);
    // Ten thousand reads of one large value ask for gigabytes: each value is
    // encoded as it is read and the answer stopped once it outgrows what any
    // message may carry, as a browse is.
    const std::size_t most = context.config.transport.max_message_size;
    Encoder e;
    e.node_id(n0(type_id::ReadResponse));
    encode(e, response_header(request.header));
    // The array's length goes out before its elements, so the loop must encode exactly one value
    // per item, errors included.
    e.int32(static_cast<std::int32_t>(request.nodes.size()));
    for (const auto& item : request.nodes) {
        e.data_value(read_item(context, item, request.timestamps));
        // Checked after each value, so the buffer passes the limit by no more than one value; what
        // was encoded so far is thrown away for a fault.
        if (e.size() > most) return fault(request.header, status::BadResponseTooLarge);
    }
    e.int32(-1);  // diagnostic infos
    return e.take();
}

std::vector<std::uint8_t> write(ServiceContext& context, Decoder& d) {
    const auto request = msg::decode_write(d);
    if (!d.ok()) return fault(request.header, status::BadDecodingError);
    StatusCode error;
    if (context.sessions.find(request.header, error) == nullptr) return fault(request.header, error);
    if (request.nodes.empty()) return fault(request.header, status::BadNothingToDo);
    if (request.nodes.size() > context.config.limits.operations_per_request) {
        return fault(request.header, status::BadTooManyOperations);
    }
    std::vector<StatusCode> results;
    // Results stand in the order of the request, one per node, as clients match them by position.
    // The value sent is not looked at.
    for (const auto& w : request.nodes) {
        // Read-only: nothing reaches a machine through this server.
        results.push_back(context.space.exists(w.node_id) ? msg::code::BadNotWritable : status::BadNodeIdUnknown);
    }
    Encoder e;
    e.node_id(n0(msg::id::WriteResponse));
    encode(e, response_header(request.header));
    e.array(results, [](Encoder& enc, StatusCode s) { enc.status_code(s); });
    // A length of -1 is a null array: there are no diagnostic infos to send, but the field must
    // still be present.
    e.int32(-1);
    return e.take();
}

}  // namespace kelm::opcua::attribute_services
