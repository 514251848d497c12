/*
 * Pins how approve settings are read from JSON and YAML and written back, and the wording of the
 * reader's errors. Reading judges shape and type only: odd blanks, upper-case units and
 * out-of-range durations survive a round trip unchanged, because check_approve_node judges them
 * later. Tightening the reader would therefore move errors from the check to this stage and change
 * their text.
 */
#include "nodes/approve/approve_node_spec.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::approve {
namespace {

using namespace core::test_support;

TEST(ApproveNodeSpec, ReadsJsonAndYamlAlikeAndWritesBack) {
    // Each pair is an input and the text expected after writing it back. Written members come out
    // in alphabetical order, whatever the input order, and the unread `type` is gone.
    expect_value_round_trips<ApproveNodeSpec>({
        {R"({"type":"approve","id":"a"})", R"({"id":"a"})"},
        // A duration keeps the form it was given in: a number stays a number, a text a text.
        {R"({"id":"a","label":"Big payments","title":"Pay ${vendor}","summary":"${amount} to ${vendor}",)"
         R"("when":"metadata.amount > 5000000","role":"admin","users":["cfo@example.com","ops"],)"
         R"("timeout":86400,"escalate_after":"4h","key":"${order.id}","amount":"metadata.amount",)"
         R"("currency_path":"metadata.currency","currency":"usd"})",
         R"({"amount":"metadata.amount","currency":"usd","currency_path":"metadata.currency",)"
         R"("escalate_after":"4h","id":"a","key":"${order.id}","label":"Big payments","role":"admin",)"
         R"("summary":"${amount} to ${vendor}","timeout":86400,"title":"Pay ${vendor}",)"
         R"("users":["cfo@example.com","ops"],"when":"metadata.amount > 5000000"})"},
        // Null options are absent and an empty list is not written; texts stay as written.
        {R"({"id":"a","label":null,"title":null,"summary":null,"when":null,"role":null,"users":[],)"
         R"("timeout":null,"escalate_after":null,"key":null,"amount":null,"currency_path":null,"currency":null})",
         R"({"id":"a"})"},
        {R"({"id":"a","role":" Admin ","users":[" ","cfo"],"timeout":" 24 h ","escalate_after":"24H"})",
         R"({"escalate_after":"24H","id":"a","role":" Admin ","timeout":" 24 h ","users":[" ","cfo"]})"},
        // Neither form is judged while reading: the build bounds both.
        {R"({"id":"a","timeout":0,"escalate_after":"-5"})", R"({"escalate_after":"-5","id":"a","timeout":0})"},
        {R"({"id":"a","timeout":"86400"})", R"({"id":"a","timeout":"86400"})"},
    });
    // Unquoted 86400 is a YAML integer and 4h a plain text, so the two durations must land in
    // different forms, just as in JSON.
    auto v = read_yaml<ApproveNodeSpec>("{id: a, timeout: 86400, escalate_after: 4h}");
    ASSERT_TRUE(v) << v.error().with_path();
    // The form is asserted before seconds() is called, since the duration holds either a number or
    // a text.
    ASSERT_TRUE(v->timeout && v->timeout->is_seconds());
    EXPECT_EQ(v->timeout->seconds(), 86400U);
    ASSERT_TRUE(v->escalate_after && !v->escalate_after->is_seconds());
    EXPECT_EQ(v->escalate_after->text(), "4h");
}

// Errors inside a member start with its path, counted from zero: in ["cfo",7] the 7 is users[1]. A
// null is an absent option elsewhere, but `users` is a plain list and refuses it. A repeated
// member is an error; the last one does not win.
TEST(ApproveNodeSpec, RefusesWhatItCannotRead) {
    // A duration is read as a whole number of seconds or as a text. The values 1.5, true, -5 and
    // an object fit neither and share this message, whereas the text "-5" is readable and is left
    // for the check to refuse.
    const std::string untagged = "data did not match any variant of untagged enum Ttl";
    expect_json_and_yaml_errors<ApproveNodeSpec>({
        {R"({"label":"x"})", "missing field `id`"},
        {R"("approve")", "invalid type: string \"approve\", expected struct ApproveNodeSpec"},
        {R"(null)", "invalid type: null, expected struct ApproveNodeSpec"},
        {R"({"id":"a","role":"admin","role":"editor"})", "duplicate field `role`"},
        {R"({"id":"a","role":3})", "role: invalid type: integer `3`, expected a string"},
        {R"({"id":"a","users":"cfo"})", "users: invalid type: string \"cfo\", expected a sequence"},
        {R"({"id":"a","users":null})", "users: invalid type: null, expected a sequence"},
        {R"({"id":"a","users":["cfo",7]})", "users[1]: invalid type: integer `7`, expected a string"},
        {R"({"id":"a","timeout":1.5})", "timeout: " + untagged},
        {R"({"id":"a","timeout":true})", "timeout: " + untagged},
        {R"({"id":"a","timeout":-5})", "timeout: " + untagged},
        {R"({"id":"a","escalate_after":{"h":4}})", "escalate_after: " + untagged},
    });
}

}  // namespace
}  // namespace kelm::pipeline::nodes::approve
