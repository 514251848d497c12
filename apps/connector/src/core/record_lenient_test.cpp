#include "core/record_lenient.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace kelm::core {
namespace {

struct Loose {
    Lenient<std::string> text;
    Lenient<bool> flag;
    Lenient<std::int64_t> count;
};

}  // namespace

template <>
struct RecordInfo<Loose> {
    using R = Loose;
    static constexpr std::string_view name = "Loose";
    static inline const auto fields =
        FieldList{field("text", &R::text).reader(read_lenient_string), field("flag", &R::flag).reader(read_lenient_bool),
                   field("count", &R::count).reader(read_lenient_i64)};
};

namespace {

// "absent", "null", "other" or the value as text.
template <class T>
std::string shown(const Lenient<T>& member) {
    using K = typename Lenient<T>::Kind;
    switch (member.kind) {
        case K::absent: return "absent";
        case K::null: return "null";
        case K::other: return "other";
        case K::value: break;
    }
    if constexpr (std::is_same_v<T, std::string>)
        return "\"" + member.value + "\"";
    else if constexpr (std::is_same_v<T, bool>)
        return member.value ? "true" : "false";
    else
        return std::to_string(member.value);
}

TEST(LenientMembers, EveryKindFromTextAndValue) {
    struct Case {
        std::string json;
        std::string text, flag, count;
    };
    const std::vector<Case> cases = {
        {"{}", "absent", "absent", "absent"},
        {R"({"text":null,"flag":null,"count":null})", "null", "null", "null"},
        {R"({"text":"a","flag":true,"count":-5})", "\"a\"", "true", "-5"},
        {R"({"text":"","flag":false,"count":9223372036854775807})", "\"\"", "false", "9223372036854775807"},
        {R"({"text":5,"flag":"yes","count":9223372036854775808})", "other", "other", "other"},
        {R"({"text":["a"],"flag":{"b":1},"count":60.0})", "other", "other", "other"},
        {R"({"count":"60","other":[1,{"x":2}]})", "absent", "absent", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto from_text = read_json_text<Loose>(c.json);
        auto from_value = read_json_value<Loose>(nlohmann::json::parse(c.json));
        for (const auto* read : {&from_text, &from_value}) {
            ASSERT_TRUE(*read) << read->error().message;
            EXPECT_EQ(shown((*read)->text), c.text);
            EXPECT_EQ(shown((*read)->flag), c.flag);
            EXPECT_EQ(shown((*read)->count), c.count);
        }
    }
    // Only the document itself can fail: it must be an object.
    EXPECT_FALSE(read_json_value<Loose>(nlohmann::json::array()));
    EXPECT_FALSE(read_json_text<Loose>(R"({"text":)"));
}

}  // namespace
}  // namespace kelm::core
