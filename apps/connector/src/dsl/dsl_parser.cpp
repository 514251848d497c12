// Recursive descent over the tokens of one expression, loosest level first:
// or, and, one comparison, additive, multiplicative, prefix, primary.
#include "dsl/dsl_parser.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dsl/dsl_lexer.hpp"
#include "dsl/dsl_number.hpp"

namespace kelm::dsl {

namespace {

DslExprPtr boxed(DslExpr e) {
    return make_dsl_expr(std::move(e));
}

DslExpr binary(DslOp op, DslExpr left, DslExpr right) {
    return DslExpr{DslBinary{op, boxed(std::move(left)), boxed(std::move(right))}};
}

// Holds the state of one parse: `pos_` is the index of the next token and only moves forward,
// `depth_` counts the levels open right now. Nothing rewinds after a failure, so every error is
// passed straight up and ends the parse.
class Parser {
public:
    explicit Parser(std::vector<DslToken> tokens) : tokens_(std::move(tokens)) {}

    // `parse_or` stops at the first token it cannot use, so a valid beginning is not enough. In `1
    // 2` it returns the 1 and leaves the cursor at 1. The position reported counts tokens from 0,
    // not characters.
    Result<DslExpr> whole() {
        auto e = parse_or();
        if (!e) return e;
        if (pos_ < tokens_.size()) return fail(fmt::format("trailing tokens at position {}", pos_));
        return e;
    }

private:
    // Null at the end of the tokens. The pointer stays good while `pos_` moves, because `tokens_`
    // is not changed after construction; `parse_primary` relies on that when it reads a token it
    // has already stepped over.
    const DslToken* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }

    // Moves the cursor only on a match, so callers can try one operator after another.
    bool take_op(std::string_view op) {
        const DslToken* t = peek();
        if (t == nullptr || !t->is_op(op)) return false;
        ++pos_;
        return true;
    }

    // The operator of this level at the cursor, taken.
    template <std::size_t N>
    std::optional<DslOp> take_one_of(const std::pair<std::string_view, DslOp> (&ops)[N]) {
        for (const auto& [text, op] : ops) {
            if (take_op(text)) return op;
        }
        return std::nullopt;
    }

    // The test comes before the increment, so the 64th level opens and the 65th is refused. Each
    // success must be paired with one `--depth_` by the caller; a refusal counts nothing and needs
    // none.
    Result<void> open_level() {
        if (depth_ >= kDslMaxNesting) {
            return fail(fmt::format("expression nested deeper than {} levels", kDslMaxNesting));
        }
        ++depth_;
        return {};
    }

    using Next = Result<DslExpr> (Parser::*)();

    Result<DslExpr> parse_or() {
        static constexpr std::pair<std::string_view, DslOp> kOps[] = {{"||", DslOp::Or}};
        return chain(&Parser::parse_and, kOps);
    }

    Result<DslExpr> parse_and() {
        static constexpr std::pair<std::string_view, DslOp> kOps[] = {{"&&", DslOp::And}};
        return chain(&Parser::parse_comparison, kOps);
    }

    // At most one comparison: `a < b < c` leaves the second for the caller.
    Result<DslExpr> parse_comparison() {
        static constexpr std::pair<std::string_view, DslOp> kOps[] = {
            {"==", DslOp::Eq}, {"!=", DslOp::Ne}, {">=", DslOp::Ge},
            {"<=", DslOp::Le}, {">", DslOp::Gt},  {"<", DslOp::Lt},
        };
        auto left = parse_additive();
        if (!left) return left;
        // A second comparison shows up where the leftover token is noticed: `1 < 2 < 3` ends as
        // trailing tokens at position 3, but `(1 < 2 < 3)` as a missing `)`.
        const auto op = take_one_of(kOps);
        if (!op) return left;
        auto right = parse_additive();
        if (!right) return right;
        return binary(*op, std::move(*left), std::move(*right));
    }

    Result<DslExpr> parse_additive() {
        static constexpr std::pair<std::string_view, DslOp> kOps[] = {{"+", DslOp::Add}, {"-", DslOp::Sub}};
        return chain(&Parser::parse_multiplicative, kOps);
    }

    Result<DslExpr> parse_multiplicative() {
        static constexpr std::pair<std::string_view, DslOp> kOps[] = {{"*", DslOp::Mul}, {"/", DslOp::Div}};
        return chain(&Parser::parse_unary, kOps);
    }

    // One level whose operators group left to right.
    template <std::size_t N>
    Result<DslExpr> chain(Next next, const std::pair<std::string_view, DslOp> (&ops)[N]) {
        auto left = (this->*next)();
        if (!left) return left;
        while (const auto op = take_one_of(ops)) {
            auto right = (this->*next)();
            if (!right) return right;
            // The tree so far becomes the left operand: `1 - 2 - 3` grows from 1 to (- 1 2) to (-
            // (- 1 2) 3). Because this is a loop, a long chain takes no nesting level.
            left = binary(*op, std::move(*left), std::move(*right));
        }
        return left;
    }

    // The operand is again a prefix expression and not a looser level, so a prefix binds tighter
    // than any binary operator: `-x * 2` is (* (neg x) 2).
    Result<DslExpr> parse_unary() {
        const bool neg = take_op("-");
        if (!neg && !take_op("!")) return parse_primary();
        if (auto opened = open_level(); !opened) return fail(std::move(opened.error()));
        auto operand = parse_unary();
        // Given back before the result is looked at, so success and failure both leave the count
        // balanced.
        --depth_;
        if (!operand) return operand;
        if (neg) return DslExpr{DslNeg{boxed(std::move(*operand))}};
        return DslExpr{DslNot{boxed(std::move(*operand))}};
    }

    Result<DslExpr> parse_primary() {
        const DslToken* t = peek();
        if (t == nullptr) return fail("unexpected end of expression");
        ++pos_;
        switch (t->kind) {
            case DslTokenKind::Num: return DslExpr{DslNum{t->num}};
            case DslTokenKind::Str: return DslExpr{DslStr{t->text}};
            case DslTokenKind::Bool: return DslExpr{DslBool{t->flag}};
            case DslTokenKind::Ident:
                // `null` is special only as the first word. After a dot it is an ordinary segment,
                // and `null.x` leaves its dot behind as a trailing token.
                if (t->text == "null") return DslExpr{DslNull{}};
                return parse_path(t->text);
            case DslTokenKind::Op: break;
        }
        if (!t->is_op("(")) return fail(fmt::format("unexpected token {}", dsl_token_debug(*t)));
        if (auto opened = open_level(); !opened) return fail(std::move(opened.error()));
        // Parentheses start over at the loosest level and leave no node of their own: `((a))`
        // gives the same tree as `a`.
        auto inner = parse_or();
        --depth_;
        if (!inner) return inner;
        if (!take_op(")")) return fail("missing `)`");
        return inner;
    }

    Result<DslExpr> parse_path(const std::string& root) {
        DslPath path{{root}};
        while (take_op(".")) {
            const DslToken* t = peek();
            if (t == nullptr) return fail("bad path segment None");
            if (t->kind == DslTokenKind::Ident) {
                path.segments.push_back(t->text);
            } else if (t->kind == DslTokenKind::Num) {
                // Text kept by the token wins, so leading zeros survive as in `007`; without it
                // the number is formatted, which gives `7`.
                path.segments.push_back(t->text.empty() ? dsl_number_text(t->num) : t->text);
            } else {
                return fail(fmt::format("bad path segment Some({})", dsl_token_debug(*t)));
            }
            ++pos_;
        }
        // Called for its effect on the segment, which is rewritten in place: `status.alarmCode`
        // becomes `status.alarm_code`.
        if (path.segments.size() == 2 && path.segments[0] == "status") dsl_status_field_name(path.segments[1]);
        return DslExpr{std::move(path)};
    }

    std::vector<DslToken> tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

// The whole text is tokenized before any parsing, so a bad character near the end is reported
// ahead of a grammar error near the start.
Result<DslExpr> dsl_parse_expr(std::string_view text) {
    auto tokens = dsl_tokenize(text);
    if (!tokens) return fail(std::move(tokens.error()));
    return Parser(std::move(*tokens)).whole();
}

}  // namespace kelm::dsl
