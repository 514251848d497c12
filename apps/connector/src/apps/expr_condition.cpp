/*
 * Splits conditions at their operators and reports the first syntax problem, without evaluating
 * anything. `check_app_condition` cuts the text at `||`, then at `&&`, and tests each term; each
 * search goes through `find_outside_templates`, so operators inside `${...}` are ignored.
 */
#include <nlohmann/json.hpp>

#include "apps/expr.hpp"
#include "core/text.hpp"

namespace kelm::apps {

// In `${a|x==y} == b` the result is 10, not 5, because the span up to '}' is skipped whole.
std::optional<std::size_t> find_outside_templates(std::string_view text, std::string_view op) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "${") == 0) {
            auto close = text.find('}', i + 2);
            if (close == std::string_view::npos) return std::nullopt;
            i = close + 1;
            continue;
        }
        if (text.compare(i, op.size(), op) == 0) return i;
        ++i;
    }
    return std::nullopt;
}

// The parts are views into `text`, one more than the operators found. `op` must not be empty, or
// the text would never get shorter.
std::vector<std::string_view> split_outside_templates(std::string_view text, std::string_view op) {
    std::vector<std::string_view> parts;
    while (true) {
        auto at = find_outside_templates(text, op);
        if (!at) {
            parts.push_back(text);
            return parts;
        }
        parts.push_back(text.substr(0, *at));
        text.remove_prefix(*at + op.size());
    }
}

namespace {

// Text without an operator or a leading `!` is no condition and is left unchecked.
bool is_condition_text(std::string_view text) {
    auto trimmed = core::trim_unicode(text);
    if (!trimmed.empty() && trimmed.front() == '!') return true;
    for (std::string_view op : {"&&", "||", "==", "!="})
        if (find_outside_templates(text, op)) return true;
    return false;
}

// The first problem of one `&&` term, or none.
std::optional<std::string> condition_term_problem(std::string_view term) {
    term = core::trim_unicode(term);
    // A leading `!=` is kept, so that `!= x` is reported as lacking its left side.
    if (term.size() >= 1 && term.front() == '!' && (term.size() == 1 || term[1] != '='))
        term = core::trim_unicode(term.substr(1));
    if (term.empty()) return std::string("condition has an empty part (check `&&`, `||` and `!`)");
    std::string_view op = "==";
    auto at = find_outside_templates(term, op);
    if (!at) {
        op = "!=";
        at = find_outside_templates(term, op);
    }
    if (!at) return std::nullopt;
    auto left = core::trim_unicode(term.substr(0, *at));
    auto right = core::trim_unicode(term.substr(*at + 2));
    // `a == b == c` is cut at the first `==`, so the chain shows up on the right.
    if (left.empty() || right.empty() || find_outside_templates(right, "==") || find_outside_templates(right, "!="))
        return "`" + std::string(op) + "` needs one value on each side, e.g. `${params.view} == sales`";
    return std::nullopt;
}

}  // namespace

void check_app_condition(ValidationReport& report, const nlohmann::json& object, std::string_view member,
                         std::string_view path) {
    if (!object.is_object()) return;
    auto it = object.find(member);
    if (it == object.end() || !it->is_string()) return;
    std::string_view text = it->get_ref<const std::string&>();
    if (!is_condition_text(text)) return;
    // Splitting at `||` first makes `&&` bind tighter.
    for (auto alternative : split_outside_templates(text, "||")) {
        for (auto term : split_outside_templates(alternative, "&&")) {
            if (auto problem = condition_term_problem(term)) {
                report.error(std::string(path) + "." + std::string(member), std::move(*problem));
                return;
            }
        }
    }
}

}  // namespace kelm::apps
