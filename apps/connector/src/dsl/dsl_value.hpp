// The values a DSL expression computes and the rules that combine them:
// truth, reading as a number, the text form, loose equality and the binary
// operators. Loose on purpose: records carry numbers as text as often as not.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "dsl/dsl_expr.hpp"

namespace kelm::dsl {

struct DslValue {
    struct Null {
        bool operator==(const Null&) const = default;
    };
    // In this order: Num, Str, Bool, Null.
    std::variant<double, std::string, bool, Null> v = Null{};

    static DslValue num(double n) {
        return DslValue{std::variant<double, std::string, bool, Null>(std::in_place_index<0>, n)};
    }
    static DslValue str(std::string s) {
        return DslValue{std::variant<double, std::string, bool, Null>(std::in_place_index<1>, std::move(s))};
    }
    static DslValue boolean(bool b) {
        return DslValue{std::variant<double, std::string, bool, Null>(std::in_place_index<2>, b)};
    }
    static DslValue null() { return DslValue{}; }

    bool is_null() const { return std::holds_alternative<Null>(v); }
    const double* as_num() const { return std::get_if<double>(&v); }
    const std::string* as_str() const { return std::get_if<std::string>(&v); }
    const bool* as_bool() const { return std::get_if<bool>(&v); }

    // A Str is true when not empty, a Num unless it is +0 or -0 (NaN is
    // true), Null is false.
    bool truth() const;
    // Num itself, Bool 1 or 0, a Str that reads whole as a decimal number
    // (`dsl_read_number`); Null and any other Str read as nothing.
    std::optional<double> to_number() const;
    // A Str unchanged, "true"/"false", "null", a Num as `dsl_number_text`.
    std::string to_text() const;
    // Null equals only Null; two Bools by value; two sides that read as
    // numbers as numbers (NaN equals nothing); otherwise the text forms.
    static bool loose_eq(const DslValue& a, const DslValue& b);

    bool operator==(const DslValue&) const = default;
};

// A text as a decimal number, the whole text or nothing: an optional sign,
// digits with an optional fraction (either side of the point may be missing,
// not both), an optional exponent; or "inf", "infinity", "nan" in any case.
// No blanks. Too large reads as an infinity, too small as zero.
std::optional<double> dsl_read_number(std::string_view text);

// One operator other than Or and And (those short-circuit in the
// evaluator) over two evaluated sides.
Result<DslValue> dsl_eval_binary(DslOp op, const DslValue& left, const DslValue& right);
// The same, taking the left side: `+` of two texts appends to it in place,
// so a chain a + b + c + ... costs its result's length, not its square.
Result<DslValue> dsl_eval_binary(DslOp op, DslValue&& left, const DslValue& right);

// The longest text `+` makes: a chain of a record's long field repeated
// would otherwise grow with the record's size times its terms, copied
// again at every step.
inline constexpr std::size_t kDslMaxTextBytes = 16 * 1024 * 1024;

}  // namespace kelm::dsl
