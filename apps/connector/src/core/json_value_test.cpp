/*
 * Runs json_equal over a table of value pairs, each compared in both directions, covering every
 * kind of number mix, containers and nesting.
 */
#include "core/json_value.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelm::core {
namespace {

using nlohmann::json;

struct EqualCase {
    const char* name;
    json a;
    json b;
    bool equal;
};

// Starts from an empty object and sets members one by one, so the result is an object even for an
// empty list, and a repeated name would keep its last value.
json obj(std::initializer_list<std::pair<const std::string, json>> members) {
    json out = json::object();
    for (const auto& [k, v] : members) out[k] = v;
    return out;
}

TEST(JsonEqual, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The C++ type given to the constructor picks the stored number type: json(1) is signed,
    // json(1u) unsigned, json(1.0) a float. The wrap row guards against comparing after a plain
    // cast, as -1 cast to 64 unsigned bits is 18446744073709551615, the very value on the other
    // side. The nested rows show that the integer and float rule also holds inside arrays and
    // objects.
    const std::vector<EqualCase> cases = {
        {"null", json(nullptr), json(nullptr), true},
        {"null vs false", json(nullptr), json(false), false},
        {"booleans", json(true), json(true), true},
        {"different booleans", json(true), json(false), false},
        {"integer vs float", json(1), json(1.0), false},
        {"unsigned vs float", json(1u), json(1.0), false},
        {"zero integer vs zero float", json(0u), json(0.0), false},
        {"signed vs unsigned same value", json(std::int64_t{5}), json(std::uint64_t{5}), true},
        {"unsigned vs signed same value", json(std::uint64_t{5}), json(std::int64_t{5}), true},
        {"negative vs unsigned wrap", json(std::int64_t{-1}), json(std::numeric_limits<std::uint64_t>::max()), false},
        {"different integers", json(std::int64_t{-2}), json(std::int64_t{-3}), false},
        {"large unsigned", json(std::numeric_limits<std::uint64_t>::max()),
         json(std::numeric_limits<std::uint64_t>::max()), true},
        {"floats", json(1.5), json(1.5), true},
        {"different floats", json(1.5), json(2.5), false},
        {"signed zeros", json(0.0), json(-0.0), true},
        {"NaN", json(nan), json(nan), false},
        {"strings", json("a"), json("a"), true},
        {"different strings", json("a"), json("b"), false},
        {"string vs number", json("1"), json(1), false},
        {"arrays", json::array({1, "x"}), json::array({1u, "x"}), true},
        {"array order", json::array({1, 2}), json::array({2, 1}), false},
        {"array length", json::array({1}), json::array({1, 1}), false},
        {"nested integer vs float", json::array({json::array({1})}), json::array({json::array({1.0})}), false},
        {"objects", obj({{"a", 1}, {"b", obj({{"c", true}})}}), obj({{"b", obj({{"c", true}})}, {"a", 1u}}), true},
        {"object member value", obj({{"a", 1}}), obj({{"a", 1.0}}), false},
        {"object member names", obj({{"a", 1}}), obj({{"b", 1}}), false},
        {"object size", obj({{"a", 1}}), obj({{"a", 1}, {"b", 1}}), false},
        {"empty array vs object", json::array(), json::object(), false},
        {"object vs array", obj({{"a", 1}}), json::array({1}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_equal(c.a, c.b), c.equal) << c.name;
        // Swapped as well, because a comparison that branches on the type of its first argument
        // could be right one way round only, as with signed against unsigned.
        EXPECT_EQ(json_equal(c.b, c.a), c.equal) << c.name << " (swapped)";
    }
}

}  // namespace
}  // namespace kelm::core
