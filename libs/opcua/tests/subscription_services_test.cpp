// Decoding the answers of the subscription services from bytes laid out by
// hand, the tightest layouts a server may send included.
#include "opcua/subscription_services.hpp"

#include <gtest/gtest.h>

namespace kelm::opcua {
namespace {

// A default StatusCode is Good, so a test that passes no result lays out a successful answer. The
// header has to come first, before the fields of the service's own answer.
void response_header(Encoder& e, StatusCode result = {}) {
    encode(e, ResponseHeader{.service_result = result});
}

ExtensionObject structure(std::uint32_t type, std::vector<std::uint8_t> body) {
    return ExtensionObject{NodeId{0, type}, ExtensionObject::Encoding::binary, std::move(body)};
}

TEST(SubscriptionServices, MonitoredItemResultsWithoutDiagnosticsDecode) {
    // Five results of the smallest size and a null diagnostics array: the
    // answer is exactly as long as its content.
    Encoder e;
    response_header(e);
    e.int32(5);
    // A result is a status, an id, an 8-byte interval, a queue size and an empty filter result, 20
    // bytes before the last of these. A decoder that weighed the count of 5 against the bytes left
    // with a larger minimum per result would refuse this valid answer.
    for (std::uint32_t i = 0; i < 5; ++i) {
        e.status_code(i == 3 ? status::BadMonitoredItemFilterUnsupported : StatusCode{});
        e.uint32(i + 10);
        e.float64(100);
        e.uint32(1);
        e.extension_object(ExtensionObject{});
    }
    e.int32(-1);
    Decoder d(e.bytes());
    const auto r = decode_create_monitored_items_response(d);
    ASSERT_TRUE(d.ok()) << d.error();
    ASSERT_EQ(r.results.size(), 5u);
    EXPECT_EQ(r.results[3].status, status::BadMonitoredItemFilterUnsupported);
    // Ids are i + 10, so the last one is 14. Reading it right after the refused result at index 3
    // shows that a bad status does not shift the fields behind it.
    EXPECT_EQ(r.results[4].monitored_item_id, 14u);
}

TEST(SubscriptionServices, APublishAnswerCarriesDataAndStatusChangesInOrder) {
    Encoder data;
    data.int32(2);
    data.uint32(1);
    data.data_value(DataValue{.value = Variant::scalar(1.5)});
    data.uint32(2);
    data.data_value(DataValue{.value = Variant::scalar(2.5), .status = status::BadNodeIdUnknown});
    data.int32(-1);
    Encoder status_change;
    status_change.status_code(status::BadTimeout);
    status_change.diagnostic_info(DiagnosticInfo{});

    Encoder e;
    response_header(e);
    e.uint32(7);  // subscription
    e.int32(1);   // available sequence numbers
    e.uint32(3);
    e.boolean(false);
    e.uint32(3);  // sequence number
    e.date_time(DateTime{});
    // The status change comes last, so it is found only if the unread notification in the middle
    // is passed over by exactly its own length.
    e.int32(3);
    e.extension_object(structure(type_id::DataChangeNotification, data.take()));
    e.extension_object(structure(916, {0, 0, 0, 0}));  // events: not ours to read
    e.extension_object(structure(type_id::StatusChangeNotification, status_change.take()));
    // An empty array of results and a null array of diagnostics: lengths 0 and -1 both have to
    // read as nothing.
    e.int32(0);
    e.int32(-1);
    Decoder d(e.bytes());
    const auto r = decode_publish_response(d);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(r.subscription_id, 7u);
    EXPECT_EQ(r.message.sequence_number, 3u);
    EXPECT_FALSE(r.message.keep_alive);
    ASSERT_EQ(r.message.data_changes.size(), 2u);
    EXPECT_EQ(r.message.data_changes[1].client_handle, 2u);
    EXPECT_EQ(r.message.data_changes[1].value.status, status::BadNodeIdUnknown);
    EXPECT_EQ(r.message.status_changes, std::vector<StatusCode>{status::BadTimeout});
}

// The data changes inside a Publish answer spend the one budget of array
// elements its message has, however they are split over notifications.
TEST(SubscriptionServices, APublishAnswerSharesTheMessageElementBudget) {
    struct Case {
        int notifications;
        int items_each;
        bool within;
    };
    // Every notification alone fits the budget of 100. Together, 2 x 40 = 80 still fits, while 2 x
    // 60 and 3 x 40 both come to 120 and must fail, which a budget counted afresh for each
    // notification would miss.
    for (const auto& c : {Case{1, 60, true}, Case{2, 40, true}, Case{2, 60, false}, Case{3, 40, false}}) {
        Encoder data;
        data.int32(c.items_each);
        for (int i = 0; i < c.items_each; ++i) {
            data.uint32(static_cast<std::uint32_t>(i));
            data.data_value(DataValue{});
        }
        data.int32(-1);
        const auto body = data.take();
        Encoder e;
        response_header(e);
        e.uint32(7);
        e.int32(0);
        e.boolean(false);
        e.uint32(3);
        e.date_time(DateTime{});
        e.int32(c.notifications);
        for (int i = 0; i < c.notifications; ++i) e.extension_object(structure(type_id::DataChangeNotification, body));
        e.int32(0);
        e.int32(-1);
        Decoder d(e.bytes(), 100);
        const auto r = decode_publish_response(d);
        SCOPED_TRACE(std::to_string(c.notifications) + " x " + std::to_string(c.items_each));
        if (c.within) {
            ASSERT_TRUE(d.ok()) << d.error();
            EXPECT_EQ(r.message.data_changes.size(), static_cast<std::size_t>(c.notifications * c.items_each));
        } else {
            EXPECT_EQ(d.status(), status::BadEncodingLimitsExceeded) << d.error();
        }
    }
}

TEST(SubscriptionServices, AKeepAliveHasNoNotificationsAndBrokenOnesAreRefused) {
    Encoder e;
    response_header(e);
    e.uint32(7);
    e.int32(0);
    e.boolean(false);
    e.uint32(4);
    e.date_time(DateTime{});
    // No notifications is what marks a keep-alive. The results and diagnostics behind it are empty
    // arrays too.
    e.int32(0);
    e.int32(0);
    e.int32(0);
    Decoder keep_alive(e.bytes());
    const auto r = decode_publish_response(keep_alive);
    ASSERT_TRUE(keep_alive.ok()) << keep_alive.error();
    EXPECT_TRUE(r.message.keep_alive);

    // A data change notification that claims more items than it holds.
    Encoder broken;
    response_header(broken);
    broken.uint32(7);
    broken.int32(0);
    broken.boolean(false);
    broken.uint32(5);
    broken.date_time(DateTime{});
    broken.int32(1);
    // The body is nothing but the item count, so the wrapping structure is well formed and the
    // first item already runs past its end.
    broken.extension_object(structure(type_id::DataChangeNotification, {0xff, 0xff, 0xff, 0x7f}));
    broken.int32(0);
    broken.int32(0);
    Decoder d(broken.bytes());
    (void)decode_publish_response(d);
    // The decoding function returns a plain value, so a failure inside the nested body has to show
    // in the state of the outer decoder.
    EXPECT_FALSE(d.ok());
}

TEST(SubscriptionServices, CallResultsGiveTheOutputArguments) {
    Encoder e;
    response_header(e);
    e.int32(1);
    e.status_code(StatusCode{});
    e.int32(0);
    e.int32(-1);
    // Two output arguments that are arrays of two themselves. Between the method's status and them
    // lie the results of the input arguments, empty, and their diagnostics, null, which must both
    // be consumed first.
    e.int32(2);
    e.variant(Variant::array(BuiltinType::uint32, {std::uint32_t{1}, std::uint32_t{2}}));
    e.variant(Variant::array(BuiltinType::uint32, {std::uint32_t{11}, std::uint32_t{12}}));
    e.int32(-1);
    Decoder d(e.bytes());
    const auto r = decode_call_response(d);
    ASSERT_TRUE(d.ok()) << d.error();
    ASSERT_EQ(r.results.size(), 1u);
    ASSERT_EQ(r.results[0].output_arguments.size(), 2u);
    EXPECT_EQ(r.results[0].output_arguments[1].values.size(), 2u);
}

}  // namespace
}  // namespace kelm::opcua
