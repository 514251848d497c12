// The subscription services a client calls: CreateSubscription,
// CreateMonitoredItems, Publish and DeleteSubscriptions, and Call for the
// Server object's GetMonitoredItems method, with the notifications a Publish
// answer carries. Requests are encoded, answers decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "opcua/services.hpp"

namespace kelm::opcua {

namespace type_id {
// These are the namespace 0 ids of the binary encodings, which go on the wire ahead of a
// structure, not the ids of the data types themselves. The structures below build on each other:
// the subscription_id from CreateSubscription goes into CreateMonitoredItems, and the
// client_handle given to each item there comes back with its values in Publish answers. The
// sequence number of a received message is acknowledged in a later Publish request, and a missed
// one can be asked for with Republish.
inline constexpr std::uint32_t CallRequest = 712;
inline constexpr std::uint32_t CallResponse = 715;
inline constexpr std::uint32_t DataChangeFilter = 724;
inline constexpr std::uint32_t CreateMonitoredItemsRequest = 751;
inline constexpr std::uint32_t CreateMonitoredItemsResponse = 754;
inline constexpr std::uint32_t CreateSubscriptionRequest = 787;
inline constexpr std::uint32_t CreateSubscriptionResponse = 790;
inline constexpr std::uint32_t DataChangeNotification = 811;
inline constexpr std::uint32_t StatusChangeNotification = 820;
inline constexpr std::uint32_t PublishRequest = 826;
inline constexpr std::uint32_t PublishResponse = 829;
inline constexpr std::uint32_t RepublishRequest = 832;
inline constexpr std::uint32_t RepublishResponse = 835;
inline constexpr std::uint32_t DeleteSubscriptionsRequest = 847;
inline constexpr std::uint32_t DeleteSubscriptionsResponse = 850;
}  // namespace type_id

// The Server object and its GetMonitoredItems method (namespace 0).
inline constexpr std::uint32_t kServerObject = 2253;
// Called with kServerObject as the object and a subscription id as the input argument; it answers
// with two arrays of equal length, the server's item ids and the client handles.
inline constexpr std::uint32_t kGetMonitoredItemsMethod = 11492;
// Server_ServerStatus_State: what the client reads to keep an idle session.
inline constexpr std::uint32_t kServerStatusStateNode = 2259;

// The numbers are the wire values and must not change. A sampling item fills its queue but sends
// nothing; only a reporting item has its values delivered by Publish.
enum class MonitoringMode : std::int32_t { disabled = 0, sampling = 1, reporting = 2 };
enum class DataChangeTrigger : std::int32_t { status = 0, status_value = 1, status_value_timestamp = 2 };
// Unsigned, unlike the two enumerations above, because the filter structure carries the deadband
// type as a UInt32.
enum class DeadbandType : std::uint32_t { none = 0, absolute = 1, percent = 2 };

struct CreateSubscriptionRequest {
    RequestHeader header;
    // In milliseconds. The two counts below are multiples of this interval: with the defaults an
    // idle subscription sends a keep-alive after 10 x 1000 ms = 10 s, and expires after 30 s
    // without a Publish request. The lifetime count must be at least three times the keep-alive
    // count, which 30 and 10 just meet.
    double requested_publishing_interval = 1000;
    std::uint32_t requested_lifetime_count = 30;
    std::uint32_t requested_max_keep_alive_count = 10;
    // 0 sets no limit.
    std::uint32_t max_notifications_per_publish = 0;
    bool publishing_enabled = true;
    std::uint8_t priority = 0;
};

// The server may change what was asked for, so time-outs have to be worked out from the revised
// values. With a revised interval of 2000 ms and a keep-alive count of 10, a silence of 20 s is
// still normal.
struct CreateSubscriptionResponse {
    ResponseHeader header;
    std::uint32_t subscription_id = 0;
    double revised_publishing_interval = 0;
    std::uint32_t revised_lifetime_count = 0;
    std::uint32_t revised_max_keep_alive_count = 0;
};

// With the default trigger a change of the timestamp alone is not reported. deadband_value counts
// only when deadband_type is absolute or percent.
struct DataChangeFilter {
    DataChangeTrigger trigger = DataChangeTrigger::status_value;
    DeadbandType deadband_type = DeadbandType::none;
    double deadband_value = 0;
};

struct MonitoringParameters {
    // Chosen by the client and the only thing in a notification that tells which item it belongs
    // to, so it should be unique within the subscription.
    std::uint32_t client_handle = 0;
    // Milliseconds; -1 asks for the subscription's publishing interval, 0 for the fastest rate the
    // server has.
    double sampling_interval = -1;
    std::optional<DataChangeFilter> filter;
    std::uint32_t queue_size = 1;
    // Which value goes when the queue is full. With room for 3 and the values 1, 2, 3, 4, true
    // leaves 2, 3, 4 and false leaves 1, 2, 4. A queue of 1 holds the newest value either way.
    bool discard_oldest = true;
};

struct MonitoredItemCreateRequest {
    ReadValueId item;
    MonitoringMode mode = MonitoringMode::reporting;
    MonitoringParameters parameters;
};

struct CreateMonitoredItemsRequest {
    RequestHeader header;
    std::uint32_t subscription_id = 0;
    TimestampsToReturn timestamps = TimestampsToReturn::both;
    std::vector<MonitoredItemCreateRequest> items;
};

// One result for each requested item, in the order of the request. A good service result in the
// header does not mean that every item was created: check status before using monitored_item_id.
struct MonitoredItemCreateResult {
    StatusCode status;
    std::uint32_t monitored_item_id = 0;
    double revised_sampling_interval = 0;
    std::uint32_t revised_queue_size = 0;
    ExtensionObject filter_result;
};

struct CreateMonitoredItemsResponse {
    ResponseHeader header;
    std::vector<MonitoredItemCreateResult> results;
};

// Sequence numbers are counted per subscription, so only the pair identifies a message.
struct SubscriptionAcknowledgement {
    std::uint32_t subscription_id = 0;
    std::uint32_t sequence_number = 0;
    bool operator==(const SubscriptionAcknowledgement&) const = default;
};

// Names no subscription: the server answers with whichever one of the session has something to
// send. An acknowledged message can be dropped by the server and then no longer be republished.
struct PublishRequest {
    RequestHeader header;
    std::vector<SubscriptionAcknowledgement> acknowledgements;
};

struct MonitoredItemNotification {
    std::uint32_t client_handle = 0;
    DataValue value;
};

// What one NotificationMessage carries, decoded: data changes in message
// order, status changes, and whether anything else (events) was there.
struct NotificationMessage {
    // A keep-alive carries the number the next real message will have, without using it up, so it
    // must not be acknowledged.
    std::uint32_t sequence_number = 0;
    DateTime publish_time;
    std::vector<MonitoredItemNotification> data_changes;
    std::vector<StatusCode> status_changes;
    // No notification data at all: a keep-alive.
    bool keep_alive = true;
};

struct PublishResponse {
    ResponseHeader header;
    std::uint32_t subscription_id = 0;
    // The messages the server still holds for this subscription, which Republish can fetch.
    std::vector<std::uint32_t> available_sequence_numbers;
    bool more_notifications = false;
    NotificationMessage message;
    // One for each acknowledgement of the request being answered, in the same order.
    std::vector<StatusCode> results;
};

// A notification message asked for again by its sequence number.
struct RepublishRequest {
    RequestHeader header;
    std::uint32_t subscription_id = 0;
    std::uint32_t retransmit_sequence_number = 0;
};

struct RepublishResponse {
    ResponseHeader header;
    NotificationMessage message;
};

struct DeleteSubscriptionsRequest {
    RequestHeader header;
    std::vector<std::uint32_t> subscription_ids;
};

struct DeleteSubscriptionsResponse {
    ResponseHeader header;
    std::vector<StatusCode> results;
};

struct CallMethodRequest {
    NodeId object_id;
    NodeId method_id;
    std::vector<Variant> input_arguments;
};

struct CallRequest {
    RequestHeader header;
    std::vector<CallMethodRequest> methods;
};

// Each call has its own status beside the service result in the header. input_argument_results
// tells which argument was refused when the arguments were the reason.
struct CallMethodResult {
    StatusCode status;
    std::vector<StatusCode> input_argument_results;
    std::vector<Variant> output_arguments;
};

struct CallResponse {
    ResponseHeader header;
    std::vector<CallMethodResult> results;
};

void encode(Encoder& e, const CreateSubscriptionRequest& v);
void encode(Encoder& e, const CreateMonitoredItemsRequest& v);
void encode(Encoder& e, const PublishRequest& v);
void encode(Encoder& e, const RepublishRequest& v);
void encode(Encoder& e, const DeleteSubscriptionsRequest& v);
void encode(Encoder& e, const CallRequest& v);

CreateSubscriptionResponse decode_create_subscription_response(Decoder& d);
CreateMonitoredItemsResponse decode_create_monitored_items_response(Decoder& d);
PublishResponse decode_publish_response(Decoder& d);
RepublishResponse decode_republish_response(Decoder& d);
DeleteSubscriptionsResponse decode_delete_subscriptions_response(Decoder& d);
CallResponse decode_call_response(Decoder& d);

}  // namespace kelm::opcua
