#include "sources/imap/mail_address_list.hpp"

#include <gtest/gtest.h>

namespace kelm::sources::imap {
namespace {

using nlohmann::json;
using Addresses = std::vector<MailAddress>;
using Groups = std::vector<MailGroup>;

TEST(MailAddressList, BuildsOneRecordPerAddress) {
    struct Case {
        const char* what;
        std::optional<MailAddressHeader> header;
        json expected;
    };
    const Case cases[] = {
        {"no header", std::nullopt, json::array()},
        {"no address", MailAddressHeader(Addresses{}), json::array()},
        {"no group", MailAddressHeader(Groups{}), json::array()},
        {"display name and bare address",
         MailAddressHeader(Addresses{{"Ann Lee", "ann@example.com"}, {std::nullopt, "bob@example.com"}}),
         json::parse(R"([{"name":"Ann Lee","address":"ann@example.com"},{"name":null,"address":"bob@example.com"}])")},
        {"no address text", MailAddressHeader(Addresses{{"undisclosed", std::nullopt}}),
         json::parse(R"([{"name":"undisclosed","address":null}])")},
        {"groups flattened in order, names dropped",
         MailAddressHeader(Groups{{"Team A", Addresses{{"A1", "a1@x"}, {std::nullopt, "a2@x"}}},
                                  {std::nullopt, Addresses{}},
                                  {"Team B", Addresses{{"B1", "b1@x"}, {"B2", "b2@x"}}}}),
         json::parse(R"([{"name":"A1","address":"a1@x"},{"name":null,"address":"a2@x"},)"
                     R"({"name":"B1","address":"b1@x"},{"name":"B2","address":"b2@x"}])")},
    };
    for (const auto& c : cases) {
        const json out = mail_address_list(c.header);
        EXPECT_TRUE(out.is_array()) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace kelm::sources::imap
