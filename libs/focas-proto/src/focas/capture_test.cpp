#include "focas/capture.hpp"

#include <gtest/gtest.h>

#include "focas/client.hpp"
#include "focas/fake_control_test_support.hpp"
#include "focas/test_support.hpp"

namespace kelm::focas {
namespace {

TEST(FocasCapture, HexBytes) {
    EXPECT_EQ(hex_bytes({}), "");
    EXPECT_EQ(hex_bytes(test::hex("a0 0f 00")), "a0 0f 00");
}

TEST(FocasCapture, DocumentLayout) {
    FocasCapture empty;
    EXPECT_EQ(empty.serialize(), "{\n  \"format\": \"focas-capture/1\",\n  \"meta\": {},\n  \"exchanges\": []\n}");

    FocasCapture doc;
    doc.meta = {{"port", "8193"}, {"host", "cnc"}};
    doc.exchanges = {
        {"say \"hi\"\x01\n", "a0 a0 a0 a0", "a0 a0 a0 a0 00 02", std::nullopt, 3},
        {"open", "a0", std::nullopt, "no answer within 5 ms", 5},
    };
    EXPECT_EQ(doc.serialize(),
              "{\n"
              "  \"format\": \"focas-capture/1\",\n"
              "  \"meta\": {\n"
              "    \"host\": \"cnc\",\n"
              "    \"port\": \"8193\"\n"
              "  },\n"
              "  \"exchanges\": [\n"
              "    {\n"
              "      \"label\": \"say \\\"hi\\\"\\u0001\\n\",\n"
              "      \"request\": \"a0 a0 a0 a0\",\n"
              "      \"response\": \"a0 a0 a0 a0 00 02\",\n"
              "      \"error\": null,\n"
              "      \"elapsed_ms\": 3\n"
              "    },\n"
              "    {\n"
              "      \"label\": \"open\",\n"
              "      \"request\": \"a0\",\n"
              "      \"response\": null,\n"
              "      \"error\": \"no answer within 5 ms\",\n"
              "      \"elapsed_ms\": 5\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(FocasCapture, SessionRecordsUnderItsLabels) {
    SimState state = build_sim_state(SimProfile::Series31i);
    bool garbage = false;
    test::FakeControl control([&](const FocasFrame& f) -> std::optional<Bytes> {
        if (garbage) return test::hex("00 00 00 00 00 00 00 00 00 00");
        return test::sim_answer(state, f);
    });
    auto plain = FocasClient::open("127.0.0.1", control.port(), 2000, 2000, false).value();
    plain->set_capture_label("ignored");
    ASSERT_TRUE(plain->read_statinfo());
    EXPECT_TRUE(plain->take_capture().empty());
    ASSERT_TRUE(plain->close());  // the scripted control serves one session at a time

    auto client = FocasClient::open("127.0.0.1", control.port(), 2000, 2000, true).value();
    auto opened = client->take_capture();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].label, "open");
    EXPECT_EQ(opened[0].request, "a0 a0 a0 a0 00 01 01 01 00 02 00 02");
    EXPECT_EQ(opened[0].response, "a0 a0 a0 a0 00 02 01 02 00 00");
    EXPECT_EQ(opened[1].label, "sysinfo");
    EXPECT_TRUE(client->take_capture().empty());

    client->set_capture_label("status");
    garbage = true;
    auto failed = client->read_statinfo();
    ASSERT_FALSE(failed);
    auto records = client->take_capture();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].label, "status");
    EXPECT_EQ(records[0].response, "00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(records[0].error, "Protocol error: frame does not start with a0 a0 a0 a0");
    // Nothing is recorded without a connection, and the log outlives it.
    EXPECT_FALSE(client->read_statinfo());
    EXPECT_TRUE(client->take_capture().empty());
}

}  // namespace
}  // namespace kelm::focas
