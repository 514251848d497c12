// The expression tree of the transform DSL: what a `when` condition or the
// right side of a `set` line compiles to. Each node owns its children, so a
// tree is moved, never copied, and a compiled program can be shared read-only.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kelm::dsl {

// Binary operators, loosest binding first within each precedence level.
enum class DslOp { Or, And, Eq, Ne, Gt, Lt, Ge, Le, Add, Sub, Mul, Div };

struct DslExpr;

// Frees a tree without recursion: a full-size program joins its conditions
// into a chain thousands of nodes deep, and freeing that node by node on the
// stack could overflow a thread's stack.
struct DslExprDelete {
    void operator()(DslExpr* root) const noexcept;
};
using DslExprPtr = std::unique_ptr<DslExpr, DslExprDelete>;

struct DslNum {
    double value = 0;
};
struct DslStr {
    std::string value;
};
struct DslBool {
    bool value = false;
};
struct DslNull {};
// Segments as written, the first being the root; roots are resolved when a
// record is read, not here.
struct DslPath {
    std::vector<std::string> segments;
};
struct DslNot {
    DslExprPtr operand;
};
struct DslNeg {
    DslExprPtr operand;
};
struct DslBinary {
    DslOp op = DslOp::Or;
    DslExprPtr left;
    DslExprPtr right;
};

struct DslExpr {
    std::variant<DslNum, DslStr, DslBool, DslNull, DslPath, DslNot, DslNeg, DslBinary> node;
};

// A node on the heap, for a parent to own.
DslExprPtr make_dsl_expr(DslExpr e);

// Records spell two status fields in camel case; paths and `set` targets may
// write either form and mean the snake-case field.
inline void dsl_status_field_name(std::string& segment) {
    if (segment == "alarmCode") {
        segment = "alarm_code";
    } else if (segment == "alarmMessage") {
        segment = "alarm_message";
    }
}

}  // namespace kelm::dsl
