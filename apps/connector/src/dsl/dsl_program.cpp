// Compiling a DSL program: one statement a line, each checked and parsed in
// turn; the first error ends the compile.
#include "dsl/dsl_program.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/json_text_reader.hpp"
#include "core/text.hpp"
#include "dsl/dsl_parser.hpp"

namespace kelm::dsl {

namespace {

// Digits are left out, so `when1` splits into `when` and the expression `1`. The underscore
// counts, so `when_x` is one unknown word.
bool is_keyword_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_target_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An empty first segment would lose its dot here, but `compile_set` has refused empty segments
// before it calls this.
std::string joined(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) {
        if (!out.empty()) out += '.';
        out += s;
    }
    return out;
}

// Only the first two segments choose the field; more after a status or
// machine field are accepted and ignored.
bool is_settable(const std::vector<std::string>& target) {
    // Needs at least two segments; the caller tests the size first. Under `metadata` any field
    // name will do.
    const std::string& root = target[0];
    const std::string& field = target[1];
    if (root == "status") return field == "state" || field == "alarm_code" || field == "alarm_message";
    if (root == "machine") return field == "id" || field == "name";
    return root == "metadata";
}

// The parser knows only token positions within its own text, so the program line is added here.
Result<DslExpr> parse_on_line(std::size_t line, std::string_view text) {
    auto e = dsl_parse_expr(text);
    if (!e) return fail(fmt::format("line {}: {}", line, e.error().message));
    return e;
}

Result<DslSet> compile_set(std::size_t line, std::string_view rest) {
    // Only the first `=` splits the line, so `metadata.x = a == b` assigns the comparison. In
    // `metadata.x == 1` the value becomes `= 1`, which the tokenizer then refuses.
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return fail(fmt::format("line {}: `set` needs `=`", line));
    const std::string_view target_text = core::trim_unicode(rest.substr(0, eq));
    // A comparison operator before the first "=" means `<=`, `>=` or `!=`
    // was written where an assignment belongs.
    if (target_text.empty() || std::string_view("!<=>").find(target_text.back()) != std::string_view::npos) {
        // For `metadata.x <= 1` the cut at `=` leaves `metadata.x <`, whose last character gives
        // the operator away.
        return fail(fmt::format("line {}: bad `set` target", line));
    }
    std::vector<std::string> target;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = target_text.find('.', start);
        // Without a further dot, `dot` is npos and `dot - start` is still longer than what
        // remains, so the part runs to the end of the target.
        const std::string_view part = core::trim_unicode(target_text.substr(start, dot - start));
        if (part.empty() ||
            part.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") !=
                std::string_view::npos) {
            return fail(fmt::format("line {}: bad target path `{}`", line, target_text));
        }
        target.emplace_back(part);
        if (dot == std::string_view::npos) break;
        // After a final dot `start` equals the length of the target. `substr` allows that and
        // gives an empty part, so `metadata.` is refused on the next round.
        start = dot + 1;
    }
    // `metadata` is the record's second level; deeper than the JSON reader
    // takes, the record could not be stored and read again (and a target of
    // thousands of segments builds one whose writes exhaust the stack).
    if (target.size() > core::JsonTextSource::kMaxDepth)
        return fail(
            fmt::format("line {}: `set` target has more than {} segments", line, core::JsonTextSource::kMaxDepth));
    // Must come before `is_settable`, which knows only the underscore names. Longer targets are
    // rewritten too, unlike paths in expressions.
    if (target.size() >= 2 && target[0] == "status") dsl_status_field_name(target[1]);
    if (target.size() < 2 || !is_settable(target)) {
        return fail(fmt::format(
            "line {}: cannot set `{}` (set metadata.*/status.{{state,alarm_code,alarm_message}}/machine.{{id,name}})",
            line, joined(target)));
    }
    auto value = parse_on_line(line, core::trim_unicode(rest.substr(eq + 1)));
    if (!value) return fail(std::move(value.error()));
    return DslSet{std::move(target), std::move(*value)};
}

}  // namespace

Result<DslProgram> dsl_compile(std::string_view text) {
    if (text.size() > kDslMaxProgramBytes) {
        return fail(fmt::format("program is {} bytes; the limit is {}", text.size(), kDslMaxProgramBytes));
    }
    DslProgram program;
    std::size_t line_no = 0;
    std::size_t start = 0;
    // `<=` gives the empty line after a final line feed its own pass, and an empty text one pass.
    // The last line sets `start` to one past the size, which ends the loop.
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view raw =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        // Counted before blank lines and comments are skipped, so errors name the line as it
        // stands in the source.
        ++line_no;
        const std::string_view line = core::trim_unicode(raw);
        if (line.empty() || line.front() == '#') continue;

        std::size_t kw_len = 0;
        while (kw_len < line.size() && is_keyword_char(line[kw_len])) ++kw_len;
        const std::string_view keyword = line.substr(0, kw_len);
        const std::string_view rest = line.substr(kw_len);
        if (keyword == "drop") {
            // The rest of the line is not looked at, so `drop now` is a plain drop, and repeating
            // the statement changes nothing.
            program.drop = true;
        } else if (keyword == "when") {
            const std::string_view expr_text = core::trim_unicode(rest);
            if (expr_text.empty()) return fail(fmt::format("line {}: `when` needs an expression", line_no));
            auto cond = parse_on_line(line_no, expr_text);
            if (!cond) return fail(std::move(cond.error()));
            // Finished trees are joined, not texts, so `when a || b` followed by `when c` means (a
            // || b) && c with no parentheses needed.
            if (program.condition) {
                program.condition =
                    DslExpr{DslBinary{DslOp::And, make_dsl_expr(std::move(*program.condition)),
                                      make_dsl_expr(std::move(*cond))}};
            } else {
                program.condition = std::move(*cond);
            }
        } else if (keyword == "set") {
            auto set = compile_set(line_no, rest);
            if (!set) return fail(std::move(set.error()));
            program.assignments.push_back(std::move(*set));
        } else {
            // The keyword is empty when the line starts with another character, as in `1 + 1`, and
            // the message then shows an empty name.
            return fail(fmt::format("line {}: unknown statement `{}`", line_no, keyword));
        }
    }
    // A text with only blanks and comments also succeeds, with no condition, no assignments and
    // `drop` false.
    return program;
}

}  // namespace kelm::dsl
