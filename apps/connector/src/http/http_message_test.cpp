#include "http/http_message.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kelm::http {
namespace {

// Two types of the same layout: a slot is per type, never per shape.
struct Identity {
    std::string name;
};
struct Origin {
    std::string name;
};

TEST(Extensions, OneSlotPerTypeReplacedByTheNextInsertOfThatType) {
    Extensions ext;
    EXPECT_EQ(ext.get<Identity>(), nullptr);

    ext.insert(Identity{"alice"});
    ext.insert(Origin{"edge"});
    ext.insert(std::make_shared<int>(7));
    ext.insert(Identity{"bob"});

    ASSERT_NE(ext.get<Identity>(), nullptr);
    EXPECT_EQ(ext.get<Identity>()->name, "bob");
    EXPECT_EQ(ext.get<Origin>()->name, "edge");
    EXPECT_EQ(**ext.get<std::shared_ptr<int>>(), 7);
    EXPECT_EQ(ext.get<std::shared_ptr<long>>(), nullptr);

    // A const view and a const-qualified type find the same slot.
    const Extensions& view = ext;
    EXPECT_EQ(view.get<Identity>()->name, "bob");
    EXPECT_EQ(ext.get<const Origin>()->name, "edge");

    // A slot is written through the pointer get hands out.
    ext.get<Origin>()->name = "core";
    EXPECT_EQ(view.get<Origin>()->name, "core");
}

TEST(Extensions, ACopiedRequestKeepsItsOwnValues) {
    Request original;
    original.extensions.insert(Identity{"alice"});
    Request copy = original;
    copy.extensions.insert(Identity{"carol"});
    EXPECT_EQ(original.extensions.get<Identity>()->name, "alice");
    EXPECT_EQ(copy.extensions.get<Identity>()->name, "carol");
}

}  // namespace
}  // namespace kelm::http
