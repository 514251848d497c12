/*
 * Checks the dead-letter functions by calling them directly, with no router, against a real client
 * over a queue file. Rows are enqueued and moved to the dead letters before the client starts, and
 * the tests then look at the replies, the queue's counter and, for replay, what a loopback
 * receiver got. Secrets and privacy rules are registered outside the fixture, so the tests that
 * set them also take them back.
 */
#include "api/routes/push_client.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "privacy/masking.hpp"
#include "privacy/privacy_settings.hpp"
#include "secrets/secret_registry.hpp"
#include "sinks/push_client/push_client_test_support.hpp"
#include "test_support/loopback_http_server.hpp"

namespace kelm::api::routes {
namespace {

using net::testing::CannedReply;
using net::testing::LoopbackHttpServer;
using net::testing::SeenRequest;
using sinks::push_client::testing::settings_for;
using sinks::push_client::testing::start_client;
using sinks::push_client::testing::wait_for;
using sinks::push_queue::testing::QueueFile;

// A durable client whose endpoint refuses everything for good, with `n`
// rows already moved to the dead letters.
struct DeadFixture {
    // The rows get the ids 1 to `n`, because the queue file is new and numbers them in order.
    // Moving row `i` right after it is enqueued relies on that.
    explicit DeadFixture(int n, std::string endpoint = "http://127.0.0.1:9") {
        auto queue = file.open();
        for (int i = 1; i <= n; ++i) {
            // Doubled braces stand for single ones in the format string. For `i` = 1 the row is
            // `{"machine":{"id":"m1"},"token":"s3cr3t-value"}`.
            std::vector<std::string> row{fmt::format(R"({{"machine":{{"id":"m{}"}},"token":"s3cr3t-value"}})", i)};
            EXPECT_TRUE(queue->enqueue(row, sinks::push_queue::PushRowKind::single, false));
            EXPECT_TRUE(queue->move_to_dead(i, 422, "unprocessable"));
        }
        // The client starts last, when the rows are already dead letters, so its worker finds
        // nothing to send by itself.
        client = start_client(settings_for(endpoint), queue);
    }
    // Members are destroyed in reverse order, so the fixture lets go of the client before the
    // queue file.
    QueueFile file;
    std::shared_ptr<sinks::push_client::PushClient> client;
};

// Scans the raw text because a parsed object would return its keys sorted. A key is found only
// when its colon directly follows the closing quote, as in compact JSON.
std::vector<std::string> keys_in_order(const std::string& text) {
    std::vector<std::string> keys;
    static const std::regex key(R"re("([a-z_]+)":)re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it)
        keys.push_back((*it)[1]);
    return keys;
}

TEST(PushStatusRoute, FreshQueueKeysInDeclarationOrder) {
    DeadFixture f(0);
    const auto reply = DeadLetterApi::status(*f.client);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(keys_in_order(reply.body), (std::vector<std::string>{"mode",
                                                                   "batching",
                                                                   "queued",
                                                                   "pending_batch_records",
                                                                   "oldest_age_secs",
                                                                   "queue_bytes",
                                                                   "dead",
                                                                   "consecutive_failures",
                                                                   "retry_in_secs",
                                                                   "last_error",
                                                                   "last_success_unix",
                                                                   "sent_total",
                                                                   "dropped_total",
                                                                   "dead_total",
                                                                   "on_full",
                                                                   "quota_bytes",
                                                                   "fill_pct",
                                                                   "blocking",
                                                                   "blocked_total",
                                                                   "evicted_total",
                                                                   "capacity_level"}));
    const auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body.at("mode"), "durable");
    EXPECT_EQ(body.at("queued"), 0);
    // Values that do not exist yet are written as null and not left out, so the key list is the
    // same for a fresh queue.
    for (const char* absent : {"oldest_age_secs", "retry_in_secs", "last_error", "last_success_unix", "fill_pct"})
        EXPECT_TRUE(body.at(absent).is_null()) << absent;
    EXPECT_EQ(body.at("capacity_level"), "ok");
    EXPECT_EQ(body.at("on_full"), "evict_oldest");
}

TEST(IdsBodyTest, Forms) {
    struct Case {
        const char* body;
        std::optional<std::vector<std::int64_t>> ids;
    };
    // Unset and empty are kept apart: `{}` and a null `ids` leave the list unset, while `[]`
    // inside `ids` gives a list with no entries. In `[[3]]` the outer array stands for the record
    // and its first element is `ids`. Unknown keys such as `other` are ignored.
    const Case accepted[] = {
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
        {"{}", std::nullopt},
        {R"({"ids":null})", std::nullopt},
        {R"({"ids":[1,2]})", std::vector<std::int64_t>{1, 2}},
        {R"({"ids":[]})", std::vector<std::int64_t>{}},
        {R"([[3]])", std::vector<std::int64_t>{3}},
        {R"({"ids":[4],"other":true})", std::vector<std::int64_t>{4}},
    };
    for (const auto& c : accepted) {
        auto read = IdsBody::deserialize(c.body);
        ASSERT_TRUE(read) << c.body << ": " << read.error().message;
        EXPECT_EQ(read->ids, c.ids) << c.body;
    }
    struct Refused {
        const char* body;
        const char* names;
    };
    // The array form must hold all fields, so a bare `[]` is refused and not read as an empty
    // list. A repeated key and text after the value are refused too.
    const Refused refused[] = {
        {R"({"ids":7})", "invalid type"},
        {R"({"ids":[1],"ids":[2]})", "duplicate field `ids`"},
        {"[]", "struct IdsBody with 1 element"},
        {"{} x", ""},
        {"not json", ""},
    };
    for (const auto& c : refused) {
        auto read = IdsBody::deserialize(c.body);
        ASSERT_FALSE(read) << c.body;
        EXPECT_NE(read.error().message.find(c.names), std::string::npos) << c.body << ": " << read.error().message;
    }
}

TEST(PushDeadRoutes, BadBodiesAreRefusedBeforeAnyWork) {
    DeadFixture f(2);
    // Both bodies are valid JSON of the wrong shape. They must not fall back to an unset list,
    // which would select every dead letter.
    for (const char* body : {R"({"ids":7})", "[]"}) {
        for (const auto& reply : {DeadLetterApi::purge(*f.client, body), DeadLetterApi::replay(*f.client, body)}) {
            EXPECT_EQ(reply.status, 400);
            EXPECT_TRUE(reply.body.at("error").get<std::string>().starts_with("invalid body: ")) << reply.body;
            // The reply holds `error` and no other key.
            EXPECT_EQ(reply.body.size(), 1u);
        }
    }
    // Both rows are still there after two purges and two replays.
    EXPECT_EQ(f.client->queue().counters().dead.load(), 2);
}

// The three calls build on each other. Of three rows the empty list removes none, the id 2 removes
// one, and the empty body removes the two that are left.
TEST(PushDeadRoutes, PurgeEmptyIdListDeletesNoneEmptyBodyDeletesAll) {
    DeadFixture f(3);
    EXPECT_EQ(DeadLetterApi::purge(*f.client, R"({"ids":[]})").body, (nlohmann::json{{"purged", 0}}));
    EXPECT_EQ(DeadLetterApi::purge(*f.client, R"({"ids":[2]})").body, (nlohmann::json{{"purged", 1}}));
    EXPECT_EQ(DeadLetterApi::purge(*f.client, "").body, (nlohmann::json{{"purged", 2}}));
    EXPECT_EQ(f.client->queue().counters().dead.load(), 0);
}

TEST(PushDeadRoutes, ReplaySendsAgainAtOnceAndSkipsUnknownIds) {
    LoopbackHttpServer receiver([](const SeenRequest&) { return CannedReply{200, "{}"}; });
    // The receiver is declared before the fixture, so it is still listening when the client is
    // shut down.
    DeadFixture f(2, receiver.url());
    // A worker in back-off is woken with its back-off cleared.
    auto& state = const_cast<sinks::push::PushWorkerState&>(f.client->worker_state());
    state.consecutive_failures = 4;
    // No row is moved, so the worker is not signalled and its failure count stays at 4.
    EXPECT_EQ(DeadLetterApi::replay(*f.client, R"({"ids":[]})").body, (nlohmann::json{{"replayed", 0}}));
    EXPECT_EQ(state.consecutive_failures.load(), 4u);
    // The id 999999 matches no row. It is passed over without an error, and the reply counts only
    // row 1.
    const auto reply = DeadLetterApi::replay(*f.client, R"({"ids":[1,999999]})");
    EXPECT_EQ(reply.body, (nlohmann::json{{"replayed", 1}}));
    // The worker sends on its own time, after the reply has been given, so the test waits for the
    // request to arrive.
    ASSERT_TRUE(wait_for([&] { return receiver.requests().size() == 1; }));
    EXPECT_NE(receiver.requests()[0].body.find(R"("id":"m1")"), std::string::npos);
    // Row 2 was not named and remains a dead letter.
    EXPECT_EQ(f.client->queue().counters().dead.load(), 1);
}

TEST(PushDeadRoutes, ListPagesAndMasksForViewers) {
    // The masking knows this value only once it is registered. It is taken out again at the end so
    // that later tests do not see it masked.
    secrets::register_secret_value("s3cr3t-value");
    DeadFixture f(3);
    struct Case {
        std::optional<std::uint64_t> limit;
        std::optional<std::uint64_t> offset;
        std::size_t count;
    };
    // With three rows, no limit shows all of them and a limit of 0 is raised to 1. A limit of 5000
    // is cut to 1000 and leaves two rows after an offset of 1. An offset of 7 lies past the end
    // and gives an empty page, still with status 200.
    const Case cases[] = {{std::nullopt, std::nullopt, 3}, {0, std::nullopt, 1}, {5000, 1, 2}, {10, 7, 0}};
    for (const auto& c : cases) {
        const auto reply = DeadLetterApi::list(*f.client, c.limit, c.offset, iam::Role::Operator);
        ASSERT_EQ(reply.status, 200);
        const auto body = nlohmann::json::parse(reply.body);
        EXPECT_EQ(body.at("total"), 3);
        EXPECT_EQ(body.at("count"), c.count);
        EXPECT_EQ(body.at("items").size(), c.count);
    }
    const auto operator_view = nlohmann::json::parse(DeadLetterApi::list(*f.client, 1, 0, iam::Role::Operator).body);
    const auto& item = operator_view.at("items").at(0);
    // The seven keys are the row's own. Quotes inside the payload string are escaped in the dump,
    // so the payload's keys do not match the pattern.
    EXPECT_EQ(keys_in_order(item.dump()).size(), 7u);
    EXPECT_EQ(item.at("id"), 1);
    EXPECT_EQ(item.at("kind"), 0);
    EXPECT_EQ(item.at("status"), 422);
    EXPECT_EQ(item.at("reason"), "unprocessable");
    // An operator gets the payload unmasked, even though the secret is registered.
    EXPECT_NE(item.at("payload").get<std::string>().find("s3cr3t-value"), std::string::npos);

    const auto viewer_view = nlohmann::json::parse(DeadLetterApi::list(*f.client, 1, 0, iam::Role::Viewer).body);
    const auto masked = viewer_view.at("items").at(0).at("payload").get<std::string>();
    EXPECT_EQ(masked.find("s3cr3t-value"), std::string::npos) << masked;
    // Masking replaces the secret but leaves the rest of the record readable.
    EXPECT_NE(masked.find(R"("id":"m1")"), std::string::npos) << masked;
    secrets::unregister_secret_value("s3cr3t-value");
}

// The field rules hold for a payload at any depth the service stored it at:
// a record from XML, or a batch envelope around one, nests deeper than
// outside JSON may.
TEST(PushDeadRoutes, AViewerSeesMaskedFieldsAtEveryDepth) {
    // The rules name the field `operator`, so its value must be hidden wherever the field occurs.
    auto rules = privacy::build_privacy_rules(privacy::PrivacyConfig{{"operator"}});
    ASSERT_TRUE(rules.has_value());
    privacy::set_privacy_rules(std::move(*rules));
    // Wraps the value from the inside out: a depth of 2 gives `{"d":{"d":1}}`. The record and its
    // `metadata` object add two more levels around that.
    const auto record_nested = [](int depth) {
        std::string doc = "1";
        for (int i = 0; i < depth; ++i) doc = R"({"d":)" + doc + "}";
        return R"({"machine":{"id":"m1"},"operator":"Jane Roe","metadata":{"doc":)" + doc + "}}";
    };
    struct Case {
        const char* name;
        std::string payload;
    };
    // The second record is 132 levels deep. In the third, the record has 126 levels and the
    // envelope's object and array bring it to 128.
    const Case cases[] = {
        {"a shallow record", record_nested(2)},
        {"a record nested past the outside bound", record_nested(130)},
        {"a batch envelope around a record at that bound", R"({"records":[)" + record_nested(124) + "]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFile file;
        auto queue = file.open();
        const std::vector<std::string> row{c.payload};
        ASSERT_TRUE(queue->enqueue(row, sinks::push_queue::PushRowKind::single, false));
        // Each case opens a new queue file, so its single row has the id 1.
        ASSERT_TRUE(queue->move_to_dead(1, 422, "unprocessable"));
        auto client = start_client(settings_for("http://127.0.0.1:9"), queue);
        const auto view = nlohmann::json::parse(DeadLetterApi::list(*client, 1, 0, iam::Role::Viewer).body);
        // The payload is JSON inside a JSON string, so it takes a second parse to reach its
        // fields.
        const auto shown = nlohmann::json::parse(view.at("items").at(0).at("payload").get<std::string>());
        EXPECT_EQ(shown.dump().find("Jane Roe"), std::string::npos);
        // In the batch the field sits in the first record, not at the top. The exact `***` shows
        // that the whole value was replaced by its field name's rule, however deep the
        // neighbouring data goes.
        EXPECT_EQ(shown.contains("records") ? shown.at("records").at(0).at("operator") : shown.at("operator"), "***");
    }
    // The rules stay in force beyond this test unless they are cleared.
    privacy::set_privacy_rules({});
}

}  // namespace
}  // namespace kelm::api::routes
