// The tokenizer of the transform DSL: one expression's text into the tokens
// the parser reads. Numbers, strings, identifiers and operators; nothing here
// knows about statements or paths beyond where a dot separates segments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelm::dsl {

// The most tokens one expression may hold; it bounds the parser's work.
inline constexpr std::size_t kDslMaxTokens = 512;

enum class DslTokenKind { Num, Str, Bool, Ident, Op };

struct DslToken {
    DslTokenKind kind = DslTokenKind::Op;
    double num = 0;     // Num
    bool flag = false;  // Bool
    std::string text;   // Str, Ident and Op (one or two characters); a Num
                        // straight after a path's dot: its digits as written

    bool is_op(std::string_view op) const { return kind == DslTokenKind::Op && text == op; }
    bool operator==(const DslToken&) const = default;
};

// The tokens of `text`, or the first scanning error; an expression without
// tokens or with more than kDslMaxTokens fails as well.
//
// A dot written directly after an identifier or a path segment always
// separates segments, and a number directly after such a dot is a run of
// digits only, so `axes.0.position` reads as five tokens. Elsewhere a dot
// before a digit begins a number (`.5`, `1.5`).
Result<std::vector<DslToken>> dsl_tokenize(std::string_view text);

// The token as messages show it: `Op("==")`, `Bool(true)`, `Str("a\"b")`.
std::string dsl_token_debug(const DslToken& token);

}  // namespace kelm::dsl
