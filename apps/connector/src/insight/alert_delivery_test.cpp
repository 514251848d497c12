// How a channel's answer longer than the alert client takes becomes a
// result: its status counts, its body as empty.
#include "insight/alert_delivery.hpp"

#include <gtest/gtest.h>

#include "insight/insight_test_support.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::insight {
namespace {

using net::testing::CannedReply;

TEST(AlertChannelAnswer, ABodyPastTheLimitCountsAsEmpty) {
    struct Case {
        const char* what;
        CannedReply reply;
        ChannelResult expected;
    } cases[] = {
        {"an error page past the limit", CannedReply{500, std::string(kAlertAnswerMaxBytes + 1, 'e'), {}},
         {"HTTP 500 Internal Server Error ", "webhook", false}},
        // Announces a gigabyte and then goes away: the status alone decides.
        {"a success announcing a gigabyte", CannedReply{200, "", {}, false, std::size_t{1} << 30},
         {"HTTP 200 OK", "webhook", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net::testing::LoopbackHttpServer server([&](const net::testing::SeenRequest&) { return c.reply; });
        telemetry::AlertConfig config;
        config.webhook_url = server.url() + "/webhook";
        const auto results = deliver_alert(config, {testing_support::fixed_alert("warning", "t", "m")});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], c.expected);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

}  // namespace
}  // namespace kelm::insight
