// Deep equality of JSON values with integers and floats kept apart.
#include "core/json_value.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace kelm::core {

namespace {

using value_t = nlohmann::json::value_t;

// nlohmann::json tags signed and unsigned integers as two types, though JSON has just one sort of
// integer; this treats them as one.
bool is_integer(value_t t) {
    return t == value_t::number_integer || t == value_t::number_unsigned;
}

// Both values must be integers, since `get_ref` throws on a type that does not match.
bool integers_equal(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.type() == b.type()) {
        return a.type() == value_t::number_unsigned ? a.get_ref<const nlohmann::json::number_unsigned_t&>() ==
                                                          b.get_ref<const nlohmann::json::number_unsigned_t&>()
                                                    : a.get_ref<const nlohmann::json::number_integer_t&>() ==
                                                          b.get_ref<const nlohmann::json::number_integer_t&>();
    }
    // The tags differ, so exactly one side is signed; these two lines sort out which.
    const auto& s = a.type() == value_t::number_integer ? a : b;
    const auto& u = a.type() == value_t::number_integer ? b : a;
    const std::int64_t sv = s.get_ref<const nlohmann::json::number_integer_t&>();
    // The sign is tested first because the cast alone would turn -1 into 18446744073709551615 and
    // make it equal to that number.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get_ref<const nlohmann::json::number_unsigned_t&>();
}

}  // namespace

// Unlike nlohmann's own ==, which converts between number types, this holds 1 and 1.0 to be
// different. Arrays and objects are compared by recursion.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
    const value_t ta = a.type();
    const value_t tb = b.type();
    // Has to precede the type comparison, or a signed 5 and an unsigned 5 would be told apart by
    // their tags.
    if (is_integer(ta) || is_integer(tb)) return is_integer(ta) && is_integer(tb) && integers_equal(a, b);
    if (ta != tb) return false;
    switch (ta) {
        case value_t::null: return true;
        case value_t::boolean: return a.get_ref<const bool&>() == b.get_ref<const bool&>();
        case value_t::number_float:
            // Ordinary floating-point equality: 0.0 equals -0.0, and a NaN does not equal even
            // itself.
            return a.get_ref<const nlohmann::json::number_float_t&>() ==
                   b.get_ref<const nlohmann::json::number_float_t&>();
        case value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case value_t::array: {
            const auto& xa = a.get_ref<const nlohmann::json::array_t&>();
            const auto& xb = b.get_ref<const nlohmann::json::array_t&>();
            if (xa.size() != xb.size()) return false;
            for (std::size_t i = 0; i < xa.size(); ++i) {
                if (!json_equal(xa[i], xb[i])) return false;
            }
            return true;
        }
        case value_t::object: {
            const auto& oa = a.get_ref<const nlohmann::json::object_t&>();
            const auto& ob = b.get_ref<const nlohmann::json::object_t&>();
            // Equal sizes also let the loop below test only `ia` against its end.
            if (oa.size() != ob.size()) return false;
            // Both maps are ordered by key, so members pair up in step.
            for (auto ia = oa.begin(), ib = ob.begin(); ia != oa.end(); ++ia, ++ib) {
                if (ia->first != ib->first || !json_equal(ia->second, ib->second)) return false;
            }
            return true;
        }
        case value_t::binary: return a.get_binary() == b.get_binary();
        default: return false;  // discarded values equal nothing
    }
}

}  // namespace kelm::core
