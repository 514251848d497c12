// The sample capture record: which headers get which sample value under each
// scheme, and the two renderings of the current time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sources/webhook/webhook_settings.hpp"
#include "sources/webhook/webhook_test_support.hpp"

namespace kelm::sources::webhook {
namespace {

using nlohmann::json;
using test_support::doku;
using test_support::globaltix;
using test_support::hmac;
using test_support::hook;

// Compares the whole record, so an extra or missing header fails as well as a wrong value. The
// specs are read but not passed through check().
TEST(WebhookSampleHeaders, EveryCapturedHeaderGetsASampleValueForItsScheme) {
    // 2024-03-05T07:08:09.250Z
    const core::Instant now{.seconds = 1709622489, .nanos = 250'000'000};
    struct Case {
        const char* name;
        json settings;
        json headers;
    };
    // The last row spells out json::object() because a default json is null, which does not equal
    // the empty object that sample_headers starts from.
    const std::vector<Case> cases = {
        {"doku: its protocol headers, the configured client id",
         hook(doku(), {{"capture_headers", {" X-Trace "}}}),
         {{"client-id", "BRN-1"},
          {"request-id", "sample-request-id"},
          {"request-timestamp", "2024-03-05T07:08:09Z"},
          {"x-trace", "sample-x-trace"}}},
        {"hmac: a captured client-id is only a sample",
         hook(hmac(), {{"capture_headers", {"Client-Id", "Request-Timestamp"}}}),
         {{"client-id", "sample-client-id"}, {"request-timestamp", "2024-03-05T07:08:09Z"}}},
        {"globaltix: nothing captured, nothing sampled", hook(globaltix()), json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = WebhookSpec::deserialize(c.settings);
        // ASSERT leaves the test at the first spec that fails to read, since the next statement
        // dereferences it; later rows are then not run.
        ASSERT_TRUE(spec) << spec.error().message;
        EXPECT_EQ(spec->sample_headers("orders", now),
                  (json{{"headers", c.headers}, {"name", "orders"}, {"received_at", "2024-03-05T07:08:09.250+00:00"}}));
    }
}

// With `nanos` left out, second 0 is the Unix epoch and `received_at` goes straight from the
// seconds to the offset, with no ".000" between them.
TEST(WebhookSampleHeaders, AWholeSecondIsReceivedWithoutAFraction) {
    auto spec = WebhookSpec::deserialize(hook(hmac()));
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->sample_headers("h", core::Instant{.seconds = 0})["received_at"], "1970-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace kelm::sources::webhook
