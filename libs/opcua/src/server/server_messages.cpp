/*
 * Turns the bodies of service requests into plain structs and writes browse answers back out. Each
 * decoder starts where dispatch_request left off, just past the type id, reads the request header
 * and then takes the fields strictly in OPC UA wire order. Fields the server does not keep are
 * still read, since the next field begins where they end. Nothing here reports failure: errors
 * stay in the Decoder, and the caller asks d.ok() before using the struct. Range checks are
 * likewise left to the services.
 */
#include "server_messages.hpp"

namespace kelm::opcua::server_msg {

namespace {

// The 4 is the encoded size of one UInt32, the element size handed to array. The other array calls
// in this file pass a figure no larger than the shortest encoding of their element.
std::vector<std::uint32_t> ids(Decoder& d) {
    return d.array<std::uint32_t>([](Decoder& dec) { return dec.uint32(); }, 4);
}

// Shared by the create and modify requests, whose items both end in this block. The filter is kept
// as a raw extension object; read_filter decodes its body later, once the item it applies to is
// known.
MonitoringParameters parameters(Decoder& d) {
    MonitoringParameters p;
    p.client_handle = d.uint32();
    p.sampling_interval = d.float64();
    p.filter = d.extension_object();
    p.queue_size = d.uint32();
    p.discard_oldest = d.boolean();
    return p;
}

// Reads past the view id, timestamp and version that precede the browse limits. Without these
// three reads max_references would be taken from the middle of the view description.
void skip_view(Decoder& d) {
    d.node_id();
    d.date_time();
    d.uint32();
}

}  // namespace

BrowseRequest decode_browse(Decoder& d) {
    BrowseRequest r;
    r.header = decode_request_header(d);
    skip_view(d);
    r.max_references = d.uint32();
    r.nodes = d.array<BrowseDescription>(
        [](Decoder& dec) {
            BrowseDescription b;
            b.node_id = dec.node_id();
            b.direction = dec.int32();
            b.reference_type = dec.node_id();
            b.include_subtypes = dec.boolean();
            b.node_class_mask = dec.uint32();
            b.result_mask = dec.uint32();
            return b;
        },
        16);
    return r;
}

BrowseNextRequest decode_browse_next(Decoder& d) {
    BrowseNextRequest r;
    r.header = decode_request_header(d);
    r.release = d.boolean();
    r.continuation_points = d.array<ByteString>([](Decoder& dec) { return dec.byte_string(); }, 4);
    return r;
}

TranslateRequest decode_translate(Decoder& d) {
    TranslateRequest r;
    r.header = decode_request_header(d);
    r.paths = d.array<BrowsePath>(
        [](Decoder& dec) {
            BrowsePath p;
            p.start = dec.node_id();
            // A path holds a nested array, so its shortest form is 6 bytes: 2 for a compact node
            // id and 4 for the length of an empty element list. An element takes at least 10: a
            // 2-byte node id, two booleans, and a name of 2 bytes of namespace index plus a 4-byte
            // string length.
            p.elements = dec.array<RelativePathElement>(
                [](Decoder& inner) {
                    RelativePathElement e;
                    e.reference_type = inner.node_id();
                    e.is_inverse = inner.boolean();
                    e.include_subtypes = inner.boolean();
                    e.target_name = inner.qualified_name();
                    return e;
                },
                10);
            return p;
        },
        6);
    return r;
}

WriteRequest decode_write(Decoder& d) {
    WriteRequest r;
    r.header = decode_request_header(d);
    r.nodes = d.array<WriteValue>(
        [](Decoder& dec) {
            WriteValue w;
            w.node_id = dec.node_id();
            w.attribute_id = dec.uint32();
            // The index range and the value are decoded and dropped. Both calls must stay, because
            // the next WriteValue starts after them. The shortest element is 11 bytes: 2 node id,
            // 4 attribute id, 4 null string, 1 empty data value.
            dec.optional_text();
            dec.data_value();
            return w;
        },
        11);
    return r;
}

namespace {
// Create and modify differ on the wire by one boolean, publishing enabled, which sits between
// max_notifications and the priority byte. Reading it for a modify would consume the priority as
// the flag and then run one byte past the parameters.
SubscriptionParameters subscription(Decoder& d, bool create) {
    SubscriptionParameters p;
    p.publishing_interval = d.float64();
    p.lifetime_count = d.uint32();
    p.keep_alive_count = d.uint32();
    p.max_notifications = d.uint32();
    if (create) p.publishing_enabled = d.boolean();
    d.byte();  // priority
    return p;
}
}  // namespace

CreateSubscriptionRequest decode_create_subscription(Decoder& d) {
    CreateSubscriptionRequest r;
    r.header = decode_request_header(d);
    r.parameters = subscription(d, true);
    return r;
}

ModifySubscriptionRequest decode_modify_subscription(Decoder& d) {
    ModifySubscriptionRequest r;
    r.header = decode_request_header(d);
    r.subscription_id = d.uint32();
    // With false the publishing_enabled member keeps its default of true, which says nothing about
    // what the client wants.
    r.parameters = subscription(d, false);
    return r;
}

// Here the ids name subscriptions and subscription_id stays 0, as it does for
// decode_delete_subscriptions.
IdsRequest decode_set_publishing_mode(Decoder& d) {
    IdsRequest r;
    r.header = decode_request_header(d);
    r.flag = d.boolean();
    r.ids = ids(d);
    return r;
}

IdsRequest decode_delete_subscriptions(Decoder& d) {
    IdsRequest r;
    r.header = decode_request_header(d);
    r.ids = ids(d);
    return r;
}

// The ids are monitored items inside the one subscription. The mode is kept as sent;
// set_monitoring_mode refuses values outside 0 to 2.
IdsRequest decode_set_monitoring_mode(Decoder& d) {
    IdsRequest r;
    r.header = decode_request_header(d);
    r.subscription_id = d.uint32();
    r.mode = d.int32();
    r.ids = ids(d);
    return r;
}

IdsRequest decode_delete_monitored_items(Decoder& d) {
    IdsRequest r;
    r.header = decode_request_header(d);
    r.subscription_id = d.uint32();
    r.ids = ids(d);
    return r;
}

CreateMonitoredItemsRequest decode_create_monitored_items(Decoder& d) {
    CreateMonitoredItemsRequest r;
    r.header = decode_request_header(d);
    r.subscription_id = d.uint32();
    r.timestamps = d.int32();
    r.items = d.array<MonitoredItemCreate>(
        [](Decoder& dec) {
            MonitoredItemCreate c;
            c.item.node_id = dec.node_id();
            c.item.attribute_id = dec.uint32();
            c.item.index_range = dec.optional_text();
            c.item.data_encoding = dec.qualified_name();
            c.mode = dec.int32();
            // parameters runs last because the monitoring parameters follow the mode on the wire.
            // The item and its mode are therefore complete before the filter is read.
            c.parameters = parameters(dec);
            return c;
        },
        30);
    return r;
}

ModifyMonitoredItemsRequest decode_modify_monitored_items(Decoder& d) {
    ModifyMonitoredItemsRequest r;
    r.header = decode_request_header(d);
    r.subscription_id = d.uint32();
    r.timestamps = d.int32();
    r.items = d.array<MonitoredItemModify>(
        [](Decoder& dec) {
            // The shortest element is 24 bytes: 4 for the id and 20 for the parameters, that is 4
            // handle, 8 interval, 3 empty filter, 4 queue size and 1 boolean.
            MonitoredItemModify m;
            m.id = dec.uint32();
            m.parameters = parameters(dec);
            return m;
        },
        24);
    return r;
}

PublishRequest decode_publish(Decoder& d) {
    PublishRequest r;
    r.header = decode_request_header(d);
    r.acknowledgements = d.array<SubscriptionAcknowledgement>(
        [](Decoder& dec) {
            SubscriptionAcknowledgement a;
            a.subscription_id = dec.uint32();
            a.sequence_number = dec.uint32();
            return a;
        },
        8);
    return r;
}

RepublishRequest decode_republish(Decoder& d) {
    RepublishRequest r;
    r.header = decode_request_header(d);
    r.subscription_id = d.uint32();
    r.sequence_number = d.uint32();
    return r;
}

FindServersRequest decode_find_servers(Decoder& d) {
    FindServersRequest r;
    r.header = decode_request_header(d);
    // The endpoint URL and the locale list come before the server URIs. Their results are unused,
    // but the reads move the decoder to the list that is kept.
    d.optional_text();
    d.array<std::optional<std::string>>([](Decoder& dec) { return dec.optional_text(); }, 4);
    r.server_uris = d.array<std::optional<std::string>>([](Decoder& dec) { return dec.optional_text(); }, 4);
    return r;
}

// The order of these calls is the wire format, so a new or moved member in the struct must not
// change it.
void encode(Encoder& e, const ReferenceDescription& v) {
    e.node_id(v.reference_type);
    e.boolean(v.forward);
    e.expanded_node_id(v.node_id);
    e.qualified_name(v.browse_name);
    e.localized_text(v.display_name);
    e.int32(v.node_class);
    e.expanded_node_id(v.type_definition);
}

void encode(Encoder& e, const BrowseResult& v) {
    e.status_code(v.status);
    e.byte_string(v.continuation_point);
    // An empty list of references is still written as an array, so a result with a bad status has
    // the same three parts as a good one.
    e.array(v.references, [](Encoder& enc, const ReferenceDescription& r) { encode(enc, r); });
}

}  // namespace kelm::opcua::server_msg
