// The request and answer structures only the server reads and writes:
// view, query-free browsing, writes and subscriptions, with their binary
// encoding ids. Internal to the server's sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "opcua/services.hpp"

namespace kelm::opcua::server_msg {

namespace id {
// Numeric ids in namespace 0 of the binary encodings, not of the data types themselves. In these
// pairs the response is the request plus 3, as in 527 and 530 for Browse. dispatch_request
// switches on the request ids, and the services write the response id as the first node id of an
// answer.
inline constexpr std::uint32_t FindServersRequest = 422, FindServersResponse = 425;
inline constexpr std::uint32_t BrowseRequest = 527, BrowseResponse = 530;
inline constexpr std::uint32_t BrowseNextRequest = 533, BrowseNextResponse = 536;
inline constexpr std::uint32_t TranslateRequest = 554, TranslateResponse = 557;
inline constexpr std::uint32_t WriteRequest = 673, WriteResponse = 676;
inline constexpr std::uint32_t CreateMonitoredItemsRequest = 751, CreateMonitoredItemsResponse = 754;
inline constexpr std::uint32_t ModifyMonitoredItemsRequest = 763, ModifyMonitoredItemsResponse = 766;
inline constexpr std::uint32_t SetMonitoringModeRequest = 769, SetMonitoringModeResponse = 772;
inline constexpr std::uint32_t DeleteMonitoredItemsRequest = 781, DeleteMonitoredItemsResponse = 784;
inline constexpr std::uint32_t CreateSubscriptionRequest = 787, CreateSubscriptionResponse = 790;
inline constexpr std::uint32_t ModifySubscriptionRequest = 793, ModifySubscriptionResponse = 796;
inline constexpr std::uint32_t SetPublishingModeRequest = 799, SetPublishingModeResponse = 802;
inline constexpr std::uint32_t PublishRequest = 826, PublishResponse = 829;
inline constexpr std::uint32_t RepublishRequest = 832, RepublishResponse = 835;
inline constexpr std::uint32_t DeleteSubscriptionsRequest = 847, DeleteSubscriptionsResponse = 850;
// This id and the next have no request partner: they name structures carried inside other
// messages.
inline constexpr std::uint32_t DataChangeNotification = 811;
inline constexpr std::uint32_t ServerStatusDataType = 864;
}  // namespace id

// Status codes of these services.
namespace code {
// The top two bits of an OPC UA status code give its severity, and binary 10 means bad. Each
// StatusCode here begins with hex 8, as 0x80280000 does, so it counts as bad.
inline constexpr StatusCode BadSubscriptionIdInvalid{0x80280000};
inline constexpr StatusCode BadIndexRangeInvalid{0x80360000};
inline constexpr StatusCode BadDataEncodingInvalid{0x80380000};
inline constexpr StatusCode BadNotWritable{0x803B0000};
inline constexpr StatusCode BadMonitoringModeInvalid{0x80410000};
inline constexpr StatusCode BadMonitoredItemIdInvalid{0x80420000};
inline constexpr StatusCode BadContinuationPointInvalid{0x804A0000};
inline constexpr StatusCode BadNoContinuationPoints{0x804B0000};
inline constexpr StatusCode BadReferenceTypeIdInvalid{0x804C0000};
inline constexpr StatusCode BadBrowseDirectionInvalid{0x804D0000};
inline constexpr StatusCode BadBrowseNameInvalid{0x80600000};
inline constexpr StatusCode BadNoMatch{0x806F0000};
inline constexpr StatusCode BadMaxAgeInvalid{0x80700000};
inline constexpr StatusCode BadTooManySubscriptions{0x80770000};
inline constexpr StatusCode BadTooManyPublishRequests{0x80780000};
inline constexpr StatusCode BadNoSubscription{0x80790000};
inline constexpr StatusCode BadMessageNotAvailable{0x807B0000};
inline constexpr StatusCode BadTooManyMonitoredItems{0x80DB0000};
// Info bits of a DataValue status: the monitored item's queue overflowed.
inline constexpr std::uint32_t InfoOverflow = 0x0480;
}  // namespace code

// One node to browse and how to filter its references. A node_class_mask of 0 means no filtering
// by class in OPC UA. The result_mask default 0x3F sets six bits, one for each field of
// ReferenceDescription except the node id, which has no bit. decode_browse overwrites the
// defaults.
struct BrowseDescription {
    NodeId node_id;
    std::int32_t direction = 0;  // 0 forward, 1 inverse, 2 both
    NodeId reference_type;
    bool include_subtypes = true;
    std::uint32_t node_class_mask = 0;
    std::uint32_t result_mask = 0x3F;
};

// In OPC UA a max_references of 0 means the client sets no limit per node, so it must not be read
// as a request for no references.
struct BrowseRequest {
    RequestHeader header;
    std::uint32_t max_references = 0;
    std::vector<BrowseDescription> nodes;
};

struct ReferenceDescription {
    NodeId reference_type;
    bool forward = true;
    ExpandedNodeId node_id;
    QualifiedName browse_name;
    LocalizedText display_name;
    std::int32_t node_class = 0;
    ExpandedNodeId type_definition;
};

// The answer for one browsed node. A continuation point stands for references still to be fetched,
// which the client hands back in a BrowseNextRequest.
struct BrowseResult {
    StatusCode status;
    ByteString continuation_point;
    std::vector<ReferenceDescription> references;
};

// With release set, the client gives the continuation points up and wants no more references from
// them.
struct BrowseNextRequest {
    RequestHeader header;
    bool release = false;
    std::vector<ByteString> continuation_points;
};

// One hop of a browse path: follow references of this type, backwards if is_inverse, to a node
// with this browse name.
struct RelativePathElement {
    NodeId reference_type;
    bool is_inverse = false;
    bool include_subtypes = true;
    QualifiedName target_name;
};

// The elements are followed in order, each from the nodes the previous one reached, beginning at
// start.
struct BrowsePath {
    NodeId start;
    std::vector<RelativePathElement> elements;
};

struct TranslateRequest {
    RequestHeader header;
    std::vector<BrowsePath> paths;
};

// Holds only the target of a write. The index range and the value sent with it are not kept by
// decode_write, so code working from this struct cannot see what the client wanted to store.
struct WriteValue {
    NodeId node_id;
    std::uint32_t attribute_id = 0;
};

struct WriteRequest {
    RequestHeader header;
    std::vector<WriteValue> nodes;
};

// The values as the client asked for them, unchecked: the interval can be negative or NaN and the
// counts can be 0. publishing_enabled is filled for a create only.
struct SubscriptionParameters {
    double publishing_interval = 0;
    std::uint32_t lifetime_count = 0;
    std::uint32_t keep_alive_count = 0;
    std::uint32_t max_notifications = 0;
    bool publishing_enabled = true;
};

struct CreateSubscriptionRequest {
    RequestHeader header;
    SubscriptionParameters parameters;
};

// A modify carries no publishing flag, so parameters.publishing_enabled is just its default here.
// Changing that state is the work of SetPublishingMode.
struct ModifySubscriptionRequest {
    RequestHeader header;
    std::uint32_t subscription_id = 0;
    SubscriptionParameters parameters;
};

// Shared by four requests that end in a list of ids: set publishing mode, delete subscriptions,
// set monitoring mode and delete monitored items. The first two list subscriptions, the last two
// list items of subscription_id. A member the request does not carry keeps its default, so read
// only those that its decoder sets.
struct IdsRequest {
    RequestHeader header;
    bool flag = false;  // SetPublishingMode: enabled
    std::uint32_t subscription_id = 0;
    std::int32_t mode = 0;  // SetMonitoringMode
    std::vector<std::uint32_t> ids;
};

// Wishes rather than settings. apply_parameters in the monitored item services bounds the interval
// and the queue size before an item takes them, and the revised figures go back to the client.
struct MonitoringParameters {
    std::uint32_t client_handle = 0;
    double sampling_interval = 0;
    ExtensionObject filter;
    std::uint32_t queue_size = 1;
    bool discard_oldest = true;
};

struct MonitoredItemCreate {
    ReadValueId item;
    // 0 is disabled, 1 sampling and 2 reporting.
    std::int32_t mode = 2;
    MonitoringParameters parameters;
};

struct MonitoredItemModify {
    std::uint32_t id = 0;
    MonitoringParameters parameters;
};

struct CreateMonitoredItemsRequest {
    RequestHeader header;
    std::uint32_t subscription_id = 0;
    // 0 asks for source timestamps, 1 for server, 2 for both and 3 for neither. It applies to all
    // items of the request, and a value outside that range refuses the request as a whole.
    std::int32_t timestamps = 2;
    std::vector<MonitoredItemCreate> items;
};

struct ModifyMonitoredItemsRequest {
    RequestHeader header;
    std::uint32_t subscription_id = 0;
    std::int32_t timestamps = 2;
    std::vector<MonitoredItemModify> items;
};

// Tells the server that the client has received one notification message, which then need not be
// kept for a Republish.
struct SubscriptionAcknowledgement {
    std::uint32_t subscription_id = 0;
    std::uint32_t sequence_number = 0;
};

struct PublishRequest {
    RequestHeader header;
    std::vector<SubscriptionAcknowledgement> acknowledgements;
};

struct RepublishRequest {
    RequestHeader header;
    std::uint32_t subscription_id = 0;
    std::uint32_t sequence_number = 0;
};

struct FindServersRequest {
    RequestHeader header;
    // The strings are optional because an OPC UA string may be null, which differs from an empty
    // one.
    std::vector<std::optional<std::string>> server_uris;
};

// The decoder must stand just past the request's type id. A struct comes back even when decoding
// fails, with whatever was read until then, so check d.ok() before relying on anything but the
// header for the fault.
BrowseRequest decode_browse(Decoder& d);
BrowseNextRequest decode_browse_next(Decoder& d);
TranslateRequest decode_translate(Decoder& d);
WriteRequest decode_write(Decoder& d);
CreateSubscriptionRequest decode_create_subscription(Decoder& d);
ModifySubscriptionRequest decode_modify_subscription(Decoder& d);
IdsRequest decode_set_publishing_mode(Decoder& d);
IdsRequest decode_delete_subscriptions(Decoder& d);
IdsRequest decode_set_monitoring_mode(Decoder& d);
IdsRequest decode_delete_monitored_items(Decoder& d);
CreateMonitoredItemsRequest decode_create_monitored_items(Decoder& d);
ModifyMonitoredItemsRequest decode_modify_monitored_items(Decoder& d);
PublishRequest decode_publish(Decoder& d);
RepublishRequest decode_republish(Decoder& d);
FindServersRequest decode_find_servers(Decoder& d);

// Neither overload writes a type id or a header, since both structures are parts of a larger
// answer.
void encode(Encoder& e, const BrowseResult& v);
void encode(Encoder& e, const ReferenceDescription& v);

}  // namespace kelm::opcua::server_msg
