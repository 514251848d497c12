/*
 * Turns one approval into JSON twice, first with its optional fields unset and then with several
 * of them filled in, to show which keys become null and which is left out.
 */
#include "flow/approvals/approval.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/json_writer.hpp"

namespace kelm::pipeline::approvals {
namespace {

TEST(ApprovalToJson, AbsentFieldsAreNullButAnAbsentValueIsLeftOut) {
    Approval a;
    a.id = 3;
    a.node = "approve";
    a.status = "pending";
    a.role = "editor";
    a.users = {"ann", "bob"};
    a.created_at = "2026-03-02T09:00:00Z";
    a.resume = "none";
    // Infinity has no form in JSON, so the conversion has to write null for it; the loop below
    // expects `waiting_hours` among the null keys.
    a.waiting_hours = std::numeric_limits<double>::infinity();
    const nlohmann::json bare = approval_to_json(a);
    EXPECT_FALSE(bare.contains("value"));
    // Pins the size of the key set without `value`, so a field added to the output fails here even
    // though no other check names it.
    EXPECT_EQ(bare.size(), 28U);
    for (const char* key :
         {"amount", "currency", "expires_at", "escalate_at", "escalated_at", "decided_at", "decided_by", "decided_role",
          "comment", "resume_error", "resumed_at", "parked_invocation", "resume_invocation", "waiting_hours"})
        EXPECT_TRUE(bare.at(key).is_null()) << key;
    EXPECT_EQ(bare.at("users"), nlohmann::json::array({"ann", "bob"}));
    EXPECT_TRUE(core::to_json_text(bare).starts_with(R"({"amount":null,"comment":null,"created_at":)"));

    a.amount = 150000.5;
    a.decided_at = "2026-03-02T10:00:00Z";
    a.parked_invocation = 42;
    a.resume_attempts = 2;
    a.waiting_hours = 1.5;
    a.value = nlohmann::json{{"order", "o-1"}};
    const nlohmann::json full = approval_to_json(a);
    EXPECT_EQ(full.at("amount"), 150000.5);
    EXPECT_EQ(full.at("decided_at"), "2026-03-02T10:00:00Z");
    // The type is checked because nlohmann compares 42 and 42.0 as equal, so a plain comparison
    // would miss an id written as a float.
    EXPECT_TRUE(full.at("parked_invocation").is_number_integer());
    EXPECT_EQ(full.at("resume_attempts"), 2);
    EXPECT_EQ(full.at("waiting_hours"), 1.5);
    EXPECT_EQ(full.at("value"), nlohmann::json({{"order", "o-1"}}));
    // A value that is JSON null is present, so it is written.
    a.value = nlohmann::json(nullptr);
    EXPECT_TRUE(approval_to_json(a).contains("value"));
}

}  // namespace
}  // namespace kelm::pipeline::approvals
