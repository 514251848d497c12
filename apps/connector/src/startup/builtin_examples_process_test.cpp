// The gallery's built-in examples used the way a person uses them, through
// the running service: rendered over the examples route, their mock services
// stored over the mocks API, their app saved and published, the flow
// deployed, records sent in over the ingest, webhook and app action routes,
// and what reached the outside systems read back from the mock call log.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sources/webhook/webhook_test_support.hpp"
#include "startup/builtin_examples_test_support.hpp"

namespace kelm::startup {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sources::webhook::test_support::openssl_hmac_hex;
using test_support::BuiltinExamplesService;

// Order and content are compared in one go, so a new example has to be added here at the place
// where the gallery shows it.
TEST_F(BuiltinExamplesService, TheGalleryListsTheThirteenInItsOrder) {
    start_service();
    const auto [status, list] = call("GET", "/api/examples");
    ASSERT_EQ(status, 200) << list.dump();
    std::vector<std::string> ids;
    for (const auto& entry : list.at("examples")) ids.push_back(entry.at("id").get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"plant-modbus-deadband", "plant-opcua-alarm-alert", "plant-focas-history",
                                             "plant-order-to-printer", "plant-zebra-label-verify", "biz-webhook-erp",
                                             "biz-nightly-sql-email", "biz-sftp-import", "biz-payment-reconcile",
                                             "biz-approval-posting", "both-link-tabs", "both-error-compensation",
                                             "both-app-form-answer"}));
    // The catalogue fills the needs from the defaults.
    EXPECT_EQ(list.at("examples")[0].at("needs").at("sources")[0].get<std::string>().substr(0, 15), "modbus:press-1:");
}

// The shop mock declines card DECLINED and cannot ship SKU BACKORDER; the
// undo steps run newest first, each once, before the order is answered.
TEST_F(BuiltinExamplesService, ErrorCompensationUndoesEarlierStepsAgainstTheShopMock) {
    start_service();
    use_example("both-error-compensation");

    // One order sent in and the trail it must leave: the HTTP status for the sender and the exact
    // calls at the shop.
    struct Case {
        std::string label;
        json order;
        int status;
        std::vector<std::string> calls;  // "METHOD path" as the shop saw them, in order
    };
    // A declined card is an outcome the flow handles, so it answers 200; a failed shipment ends in
    // 422 after the undo steps. O-3 reserves, charges and fails to ship, so the refund comes
    // before the reservation is deleted, the reverse of how they were made.
    const std::vector<Case> cases = {
        {"card OK ships",
         {{"order_id", "O-1"}, {"sku", "SKU-100"}, {"qty", 1}, {"card", "OK"}},
         200,
         {"PUT /reservations/O-1", "POST /charges", "POST /shipments"}},
        {"a declined card notifies and undoes nothing",
         {{"order_id", "O-2"}, {"sku", "SKU-100"}, {"qty", 1}, {"card", "DECLINED"}},
         200,
         {"PUT /reservations/O-2", "POST /charges", "POST /notifications"}},
        {"a failed shipment refunds, then releases",
         {{"order_id", "O-3"}, {"sku", "BACKORDER"}, {"qty", 1}, {"card", "OK"}},
         422,
         {"PUT /reservations/O-3", "POST /charges", "POST /shipments", "POST /refunds", "DELETE /reservations/O-3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one service and one call log. Without this, the calls for O-1 would
        // stand in front of those for O-2.
        ASSERT_EQ(call("DELETE", "/api/mocks/calls").first, 200);
        const auto [status, answer] =
            call("POST", "/api/ingest/shop-orders/" + c.order.at("order_id").get<std::string>(), c.order.dump());
        EXPECT_EQ(status, c.status) << answer.dump();
        // Read right after the answer without waiting, so an undo step still running at that
        // moment would be missing and fail the comparison.
        const auto log = mock_calls("ex-shop");
        std::vector<std::string> seen;
        for (const auto& record : log) seen.push_back(record.at("method").get<std::string>() + " " +
                                                      record.at("path").get<std::string>());
        EXPECT_EQ(seen, c.calls);
        // Holds for the first case alone: O-3 also pays with an accepted card, but its status is
        // 422 and its last call is the deletion.
        if (c.status == 200 && c.order.at("card") == "OK") {
            EXPECT_EQ(log.back().at("status"), 201);
            EXPECT_NE(log.back().at("response_body").get<std::string>().find("\"shipment\""), std::string::npos);
        }
        // The notification is the last call of this case and must tell the reason, not just that
        // something went wrong.
        if (c.order.at("card") == "DECLINED")
            EXPECT_NE(log.back().at("request_body").get<std::string>().find("card declined"), std::string::npos)
                << log.back().dump();
    }
}

TEST_F(BuiltinExamplesService, ASignedWebhookIsPostedOnceAndABadSignatureReachesNothing) {
    const std::string key = "whsec-example-key-0123456789";
    start_service();
    // Stored before the example is deployed and under the name its flow refers to; the test signs
    // with the same value, as the sender would.
    ASSERT_EQ(call("PUT", "/api/secrets/payments_webhook_secret", json{{"value", key}}.dump()).first, 200);
    use_example("biz-webhook-erp");

    // Parsed and dumped to get one compact text. The signature covers exact bytes, so the same
    // string is signed and sent.
    const std::string body = json::parse(R"({"payment_id": "PAY-20261030-0001", "order_id": "INV-2026-000123",
        "amount": 480000, "currency": "IDR", "method": "qris", "paid_at": "2026-10-30T09:12:44+07:00",
        "outlet_code": "OUTLET-1"})")
                                 .dump();
    // Whole seconds since the epoch, as text. The same string goes into the signed text and into
    // the header; a second reading of the clock could differ and break the signature.
    const std::string timestamp = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The delivery id is fixed, so calling this twice sends the same delivery again, as a sender
    // does when it retries.
    auto post = [&](const std::string& signature) {
        return request("POST", "/api/hooks/payments",
                       fmt::format("x-signature: sha256={}\r\nx-timestamp: {}\r\nx-delivery-id: d-1001\r\n",
                                   signature, timestamp),
                       body);
    };
    // The signed text is the timestamp, a dot and the body, which binds the time to the content.
    const std::string good = openssl_hmac_hex(key, timestamp + "." + body);
    const std::string first = post(good);
    EXPECT_EQ(status_of(first), 200) << first;
    const std::string again = post(good);
    // The repeat is accepted with 200 so that a sender stops retrying, while the single log entry
    // below shows that it was not posted again.
    EXPECT_EQ(status_of(again), 200) << again;
    auto log = mock_calls("ex-erp");
    ASSERT_EQ(log.size(), 1U) << json(log).dump();
    EXPECT_EQ(log[0].at("path"), "/payments");
    // The request body is logged as text, so it is parsed once more before the amount is compared
    // as a number.
    EXPECT_EQ(json::parse(log[0].at("request_body").get<std::string>()).at("amount"), 480000);

    // A new delivery id: had the refused body reached the flow, the ERP
    // would have been called again.
    const std::string bad =
        request("POST", "/api/hooks/payments",
                fmt::format("x-signature: sha256={}\r\nx-timestamp: {}\r\nx-delivery-id: d-2002\r\n",
                            openssl_hmac_hex("another-key-of-the-sender", timestamp + "." + body), timestamp),
                body);
    // Timestamp and body are the same as in the accepted request and only the key differs, so the
    // refusal comes from the signature.
    EXPECT_EQ(status_of(bad), 401) << bad;
    EXPECT_EQ(mock_calls("ex-erp").size(), 1U);
}

TEST_F(BuiltinExamplesService, TheFormOfTheExampleAppAnswersWithTheFlowsQuote) {
    start_service();
    const json rendered = use_example("both-app-form-answer");
    const std::string app_id = rendered.at("app").at("id");
    // The routes below have this id written into them; a changed example stops here with a clear
    // message instead of a 404.
    ASSERT_EQ(app_id, "quote-desk");

    const auto [status, answer] =
        call("POST", "/api/apps/quote-desk/actions/quote", R"({"input": {"sku": "SKU-100", "qty": 25}})");
    ASSERT_EQ(status, 200) << answer.dump();
    // The quote comes to 114,000 a piece: 25 * 114,000 = 2,850,000. The message carries it with
    // separators for the reader, and `total` as a plain number.
    EXPECT_EQ(answer.at("record").at("message"), "25 x SKU-100: IDR 2,850,000") << answer.dump();
    EXPECT_EQ(answer.at("record").at("total"), 2850000);
    const auto [unknown_status, unknown] =
        call("POST", "/api/apps/quote-desk/actions/quote", R"({"input": {"sku": "SKU-999", "qty": 1}})");
    // An error raised in the flow reaches the form's user as 422 with the reason in the body, so
    // the unknown SKU is named.
    EXPECT_EQ(unknown_status, 422) << unknown.dump();
    EXPECT_NE(unknown.dump().find("unknown SKU SKU-999"), std::string::npos) << unknown.dump();
}

}  // namespace
}  // namespace kelm::startup
