/*
 * Covers the client's side of subscriptions and method calls: requests are only encoded and
 * responses only decoded. Publish and Republish responses share one path, in which the message's
 * extension objects are read first and each body is then opened with a nested decoder. A failure
 * inside a body is passed to the outer decoder, so the caller has a single place to check.
 */
#include "opcua/subscription_services.hpp"

namespace kelm::opcua {

namespace {

std::vector<StatusCode> status_codes(Decoder& d) {
    return d.array<StatusCode>([](Decoder& x) { return x.status_code(); }, 4);
}

// The notification data of one message; a structure of a type we do not
// read (events) only clears the keep-alive mark.
void read_notification(const ExtensionObject& data, NotificationMessage& message, Decoder& outer) {
    // Cleared before the type is examined, so an event still marks the message as carrying data. A
    // message with no notification entries never gets here and leaves the mark as it was.
    message.keep_alive = false;
    // Null when the identifier is not numeric. The standard notification types have numeric ids in
    // namespace 0, so anything else is left unread.
    const auto* id = std::get_if<std::uint32_t>(&data.type_id.identifier);
    if (data.type_id.namespace_index != 0 || id == nullptr || data.encoding != ExtensionObject::Encoding::binary)
        return;
    Decoder d = outer.nested(data.body);
    // Hands the inner decoder's budget back on every way out, including the early failure returns.
    // It must be declared after d, because locals are destroyed in reverse order and its
    // destructor still uses d.
    struct GiveBack {
        Decoder& outer;
        const Decoder& inner;
        ~GiveBack() { outer.take_budget_of(inner); }
    } give_back{outer, d};
    if (*id == type_id::DataChangeNotification) {
        auto items = d.array<MonitoredItemNotification>(
            [](Decoder& x) {
                MonitoredItemNotification n;
                n.client_handle = x.uint32();
                n.value = x.data_value();
                return n;
            },
            5);
        skip_diagnostics(d);
        if (!d.ok()) return outer.fail("malformed DataChangeNotification: " + d.error(), d.status());
        // Items move over only once the whole body has decoded, so a malformed one adds nothing.
        // Appending matters because one message may hold several notifications.
        for (auto& item : items) message.data_changes.push_back(std::move(item));
    } else if (*id == type_id::StatusChangeNotification) {
        const StatusCode status = d.status_code();
        (void)d.diagnostic_info();
        if (!d.ok()) return outer.fail("malformed StatusChangeNotification: " + d.error(), d.status());
        message.status_changes.push_back(status);
    }
}

}  // namespace

void encode(Encoder& e, const CreateSubscriptionRequest& v) {
    encode(e, v.header);
    e.float64(v.requested_publishing_interval);
    e.uint32(v.requested_lifetime_count);
    e.uint32(v.requested_max_keep_alive_count);
    e.uint32(v.max_notifications_per_publish);
    e.boolean(v.publishing_enabled);
    e.byte(v.priority);
}

void encode(Encoder& e, const CreateMonitoredItemsRequest& v) {
    encode(e, v.header);
    e.uint32(v.subscription_id);
    e.int32(static_cast<std::int32_t>(v.timestamps));
    e.array(v.items, [](Encoder& enc, const MonitoredItemCreateRequest& item) {
        enc.node_id(item.item.node_id);
        enc.uint32(item.item.attribute_id);
        enc.optional_text(item.item.index_range);
        enc.qualified_name(item.item.data_encoding);
        enc.int32(static_cast<std::int32_t>(item.mode));
        const MonitoringParameters& p = item.parameters;
        enc.uint32(p.client_handle);
        enc.float64(p.sampling_interval);
        // The filter field is always present on the wire, so without a filter an empty extension
        // object takes its place.
        ExtensionObject filter;
        if (p.filter) {
            Encoder body;
            // The trigger is an enumeration and goes out as Int32, but the standard declares the
            // deadband type as UInt32.
            body.int32(static_cast<std::int32_t>(p.filter->trigger));
            body.uint32(static_cast<std::uint32_t>(p.filter->deadband_type));
            body.float64(p.filter->deadband_value);
            filter =
                ExtensionObject{NodeId{0, type_id::DataChangeFilter}, ExtensionObject::Encoding::binary, body.take()};
        }
        enc.extension_object(filter);
        enc.uint32(p.queue_size);
        enc.boolean(p.discard_oldest);
    });
}

void encode(Encoder& e, const PublishRequest& v) {
    encode(e, v.header);
    // Sequence numbers count per subscription, so each acknowledgement needs both numbers. The
    // results in the publish response answer these entries in order.
    e.array(v.acknowledgements, [](Encoder& enc, const SubscriptionAcknowledgement& a) {
        enc.uint32(a.subscription_id);
        enc.uint32(a.sequence_number);
    });
}

void encode(Encoder& e, const RepublishRequest& v) {
    encode(e, v.header);
    e.uint32(v.subscription_id);
    e.uint32(v.retransmit_sequence_number);
}

void encode(Encoder& e, const DeleteSubscriptionsRequest& v) {
    encode(e, v.header);
    e.array(v.subscription_ids, [](Encoder& enc, std::uint32_t id) { enc.uint32(id); });
}

void encode(Encoder& e, const CallRequest& v) {
    encode(e, v.header);
    e.array(v.methods, [](Encoder& enc, const CallMethodRequest& m) {
        enc.node_id(m.object_id);
        enc.node_id(m.method_id);
        enc.array(m.input_arguments, [](Encoder& x, const Variant& a) { x.variant(a); });
    });
}

// The revised values are what the server settled on and may differ from the requested ones, so
// timing has to follow these.
CreateSubscriptionResponse decode_create_subscription_response(Decoder& d) {
    CreateSubscriptionResponse r;
    r.header = decode_response_header(d);
    r.subscription_id = d.uint32();
    r.revised_publishing_interval = d.float64();
    r.revised_lifetime_count = d.uint32();
    r.revised_max_keep_alive_count = d.uint32();
    return r;
}

CreateMonitoredItemsResponse decode_create_monitored_items_response(Decoder& d) {
    CreateMonitoredItemsResponse r;
    r.header = decode_response_header(d);
    // Each item has its own status, so one refused item does not fail the rest. The smallest
    // result takes 23 bytes: 4 + 4 + 8 + 4, plus 3 for an empty extension object.
    r.results = d.array<MonitoredItemCreateResult>(
        [](Decoder& x) {
            MonitoredItemCreateResult m;
            m.status = x.status_code();
            m.monitored_item_id = x.uint32();
            m.revised_sampling_interval = x.float64();
            m.revised_queue_size = x.uint32();
            m.filter_result = x.extension_object();
            return m;
        },
        23);
    skip_diagnostics(d);
    return r;
}

namespace {

void decode_notification_message(Decoder& d, NotificationMessage& message) {
    message.sequence_number = d.uint32();
    message.publish_time = d.date_time();
    const auto data = d.array<ExtensionObject>([](Decoder& x) { return x.extension_object(); }, 3);
    for (const auto& item : data) {
        // Once one body has failed the outer decoder, the remaining ones are not opened.
        if (!d.ok()) break;
        read_notification(item, message, d);
    }
}

}  // namespace

PublishResponse decode_publish_response(Decoder& d) {
    PublishResponse r;
    r.header = decode_response_header(d);
    r.subscription_id = d.uint32();
    r.available_sequence_numbers = d.array<std::uint32_t>([](Decoder& x) { return x.uint32(); }, 4);
    r.more_notifications = d.boolean();
    decode_notification_message(d, r.message);
    r.results = status_codes(d);
    skip_diagnostics(d);
    return r;
}

// Unlike a publish response, this holds just the message after the header, with no subscription id
// or acknowledgement results.
RepublishResponse decode_republish_response(Decoder& d) {
    RepublishResponse r;
    r.header = decode_response_header(d);
    decode_notification_message(d, r.message);
    return r;
}

DeleteSubscriptionsResponse decode_delete_subscriptions_response(Decoder& d) {
    DeleteSubscriptionsResponse r;
    r.header = decode_response_header(d);
    r.results = status_codes(d);
    skip_diagnostics(d);
    return r;
}

CallResponse decode_call_response(Decoder& d) {
    CallResponse r;
    r.header = decode_response_header(d);
    // Success has to be checked at three levels: the header, the status of each method and the
    // status of each input argument. The 16 is one status plus three empty arrays of 4 bytes each.
    r.results = d.array<CallMethodResult>(
        [](Decoder& x) {
            CallMethodResult m;
            m.status = x.status_code();
            m.input_argument_results = status_codes(x);
            skip_diagnostics(x);
            m.output_arguments = x.array<Variant>([](Decoder& y) { return y.variant(); });
            return m;
        },
        16);
    skip_diagnostics(d);
    return r;
}

}  // namespace kelm::opcua
