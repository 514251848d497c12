// Helpers the DSL tests share: a tree written as a prefix form, so that a
// test states the whole shape of a parse in one line.
#pragma once

#include <string>
#include <variant>

#include "dsl/dsl_expr.hpp"
#include "dsl/dsl_number.hpp"

namespace kelm::dsl::testing {

inline const char* op_text(DslOp op) {
    switch (op) {
        case DslOp::Or: return "||";
        case DslOp::And: return "&&";
        case DslOp::Eq: return "==";
        case DslOp::Ne: return "!=";
        case DslOp::Gt: return ">";
        case DslOp::Lt: return "<";
        case DslOp::Ge: return ">=";
        case DslOp::Le: return "<=";
        case DslOp::Add: return "+";
        case DslOp::Sub: return "-";
        case DslOp::Mul: return "*";
        case DslOp::Div: return "/";
    }
    return "?";
}

// Numbers as their text, strings quoted as written, paths as [seg seg ...],
// operators as (op operand...), Neg as (neg x) and Not as (! x).
inline std::string prefix_form(const DslExpr& e) {
    struct Visit {
        std::string operator()(const DslNum& n) const { return dsl_number_text(n.value); }
        std::string operator()(const DslStr& s) const { return "\"" + s.value + "\""; }
        std::string operator()(const DslBool& b) const { return b.value ? "true" : "false"; }
        std::string operator()(const DslNull&) const { return "null"; }
        std::string operator()(const DslPath& p) const {
            std::string out = "[";
            for (const auto& s : p.segments) {
                if (out.size() > 1) out += ' ';
                out += s;
            }
            return out + "]";
        }
        std::string operator()(const DslNot& n) const { return "(! " + prefix_form(*n.operand) + ")"; }
        std::string operator()(const DslNeg& n) const { return "(neg " + prefix_form(*n.operand) + ")"; }
        std::string operator()(const DslBinary& b) const {
            return std::string("(") + op_text(b.op) + " " + prefix_form(*b.left) + " " + prefix_form(*b.right) + ")";
        }
    };
    return std::visit(Visit{}, e.node);
}

}  // namespace kelm::dsl::testing
