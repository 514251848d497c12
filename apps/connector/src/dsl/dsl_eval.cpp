// The evaluator: literals, paths into the record, the prefix operators, the
// short-circuit of Or and And, and the binary rules of dsl_value.
#include "dsl/dsl_eval.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "core/json_writer.hpp"

namespace kelm::dsl {

namespace {

// An unsigned decimal with an optional "+", as axes and array indexes are
// written; none when the text is no such number or too large to count.
std::optional<std::uint64_t> read_index(std::string_view text) {
    // One plus is dropped: "+1" reads 1, while "+" alone becomes empty and "++1" meets a
    // non-digit, so both give none.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so n * 10 + digit cannot wrap. With n = 1844674407370955161,
        // a digit 5 passes and gives UINT64_MAX, while a digit 6 gives none.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

DslValue optional_text(const std::optional<std::string>& text) {
    return text ? DslValue::str(*text) : DslValue::null();
}

// Numbers become doubles, so integers beyond 2^53 may round. Unsigned values have their own case
// because the large ones do not fit a signed 64-bit integer. Arrays and objects become their JSON
// text and then behave as strings.
DslValue from_json(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return DslValue::null();
        case nlohmann::json::value_t::boolean: return DslValue::boolean(v.get<bool>());
        case nlohmann::json::value_t::number_integer: return DslValue::num(static_cast<double>(v.get<std::int64_t>()));
        case nlohmann::json::value_t::number_unsigned:
            return DslValue::num(static_cast<double>(v.get<std::uint64_t>()));
        case nlohmann::json::value_t::number_float: return DslValue::num(v.get<double>());
        case nlohmann::json::value_t::string: return DslValue::str(v.get<std::string>());
        default: return DslValue::str(core::to_json_text(v));
    }
}

// Never fails: whatever the walk cannot follow is Null.
DslValue metadata_value(const std::vector<std::string>& segments, const core::RecordMetadata& metadata) {
    // Needs two segments at least; dsl_eval_path checks that before calling.
    const auto top = metadata.find(segments[1]);
    if (top == metadata.end()) return DslValue::null();
    const nlohmann::json* at = &top->second;
    // A segment is a member name in an object and a position in an array: `metadata.list.2.k`
    // takes the third element of `list`, then its member `k`. The walk moves a pointer, so nested
    // values are not copied on the way.
    for (std::size_t i = 2; i < segments.size(); ++i) {
        if (at->is_object()) {
            const auto it = at->find(segments[i]);
            if (it == at->end()) return DslValue::null();
            at = &*it;
        } else if (at->is_array()) {
            const auto index = read_index(segments[i]);
            // The bound is checked on the full 64-bit number, before the cast to size_t.
            if (!index || *index >= at->size()) return DslValue::null();
            at = &(*at)[static_cast<std::size_t>(*index)];
        } else {
            // A plain value has nothing below it, so segments left over read Null.
            return DslValue::null();
        }
    }
    return from_json(*at);
}

// Unlike a metadata walk, a wrong step here is an error. The order of the checks decides which
// one: with two axes, `axes.2` is out of range, while `axes.0` ends at the axis.
Result<DslValue> axis_value(const std::vector<std::string>& segments, const core::CanonicalMachineData& record) {
    if (segments.size() < 2) return fail("axes needs an index");
    const auto index = read_index(segments[1]);
    if (!index) return fail("axes index must be a number");
    if (*index >= record.axes.size()) return fail(fmt::format("axes[{}] out of range", *index));
    if (segments.size() < 3) return fail("path ends at axis");
    const auto& axis = record.axes[static_cast<std::size_t>(*index)];
    const std::string& field = segments[2];
    if (field == "name") return DslValue::str(axis.name);
    if (field == "unit") return DslValue::str(axis.unit);
    if (field == "position") return DslValue::num(axis.position);
    return fail(fmt::format("unknown axis field `{}`", field));
}

// Declared ahead because eval_logic and eval_node call each other.
Result<DslValue> eval_node(const DslExpr& expr, const core::CanonicalMachineData& record);

// Or and And group to the left, and a program's `when` lines join the same
// way, one level per line: the left spine is walked in a loop, so thousands
// of lines cost no stack.
Result<DslValue> eval_logic(const DslBinary& top, const core::CanonicalMachineData& record) {
    // Filled from the top down, so the sides end up in reverse. For `a && b && c`, grouped as (a
    // && b) && c, it holds c then b, and `leftmost` is a; the reverse walk below then evaluates a,
    // b, c as written.
    std::vector<const DslExpr*> rights;
    const DslBinary* at = &top;
    const DslExpr* leftmost = nullptr;
    for (;;) {
        rights.push_back(at->right.get());
        const auto* inner = std::get_if<DslBinary>(&at->left->node);
        // Only the same operator continues the spine. In `(0 || 1) && (1 && 0)` the Or becomes
        // `leftmost` and is evaluated by a call of its own, as is the And on the right.
        if (inner == nullptr || inner->op != top.op) {
            leftmost = at->left.get();
            break;
        }
        at = inner;
    }
    const bool is_or = top.op == DslOp::Or;
    auto value = eval_node(*leftmost, record);
    if (!value) return value;
    // Only the truth of a side is kept, so `0 || "a"` gives true and not "a".
    bool result = value->truth();
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
        // Or stops at the first true side, And at the first false one.
        if (result == is_or) break;
        auto right = eval_node(**it, record);
        if (!right) return right;
        result = right->truth();
    }
    return DslValue::boolean(result);
}

// Each kind of node has its overload, and std::visit does not compile if one has none. Operands
// are evaluated by recursion, so nesting takes stack, except along the left spine that eval_logic
// walks.
Result<DslValue> eval_node(const DslExpr& expr, const core::CanonicalMachineData& record) {
    struct Visit {
        const core::CanonicalMachineData& record;
        Result<DslValue> operator()(const DslNum& n) const { return DslValue::num(n.value); }
        Result<DslValue> operator()(const DslStr& s) const { return DslValue::str(s.value); }
        Result<DslValue> operator()(const DslBool& b) const { return DslValue::boolean(b.value); }
        Result<DslValue> operator()(const DslNull&) const { return DslValue::null(); }
        Result<DslValue> operator()(const DslPath& p) const { return dsl_eval_path(p, record); }
        Result<DslValue> operator()(const DslNot& n) const {
            auto operand = eval_node(*n.operand, record);
            if (!operand) return operand;
            // Negation goes by truth and takes a value of any kind; unary minus below needs one
            // that reads as a number.
            return DslValue::boolean(!operand->truth());
        }
        Result<DslValue> operator()(const DslNeg& n) const {
            auto operand = eval_node(*n.operand, record);
            if (!operand) return operand;
            const auto number = operand->to_number();
            if (!number) return fail("unary minus on non-number");
            return DslValue::num(-*number);
        }
        Result<DslValue> operator()(const DslBinary& b) const {
            // Handed over before either side is evaluated, or the right side could not be skipped.
            // The other operators evaluate both sides, left first, so an error on the left is the
            // one returned.
            if (b.op == DslOp::Or || b.op == DslOp::And) return eval_logic(b, record);
            auto left = eval_node(*b.left, record);
            if (!left) return left;
            auto right = eval_node(*b.right, record);
            if (!right) return right;
            return dsl_eval_binary(b.op, std::move(*left), *right);
        }
    };
    return std::visit(Visit{record}, expr.node);
}

}  // namespace

Result<DslValue> dsl_eval_path(const DslPath& path, const core::CanonicalMachineData& record) {
    const auto& segs = path.segments;
    // The path must have a segment: front() on an empty vector is undefined.
    const std::string& root = segs.front();
    if (root == "source") return DslValue::str(record.source);
    if (root == "timestamp") return DslValue::str(core::format_rfc3339_offset(record.timestamp));
    if (root == "status") {
        if (segs.size() < 2) return fail("path ends at `status`");
        if (segs[1] == "state") return DslValue::str(std::string(core::run_state_as_str(record.status.state)));
        if (segs[1] == "alarm_code") return optional_text(record.status.alarm_code);
        if (segs[1] == "alarm_message") return optional_text(record.status.alarm_message);
        return fail(fmt::format("unknown status field `{}`", segs[1]));
    }
    if (root == "machine") {
        if (segs.size() < 2) return fail("path ends at `machine`");
        if (segs[1] == "id") return DslValue::str(record.machine.id);
        if (segs[1] == "name") return optional_text(record.machine.name);
        return fail(fmt::format("unknown machine field `{}`", segs[1]));
    }
    if (root == "spindle") {
        // A record without a spindle reads Null for every spindle path.
        if (!record.spindle) return DslValue::null();
        // Reached only when the record has a spindle, so a bare `spindle` is an error here but
        // Null on a record without one.
        if (segs.size() < 2) return fail("path ends at `spindle`");
        if (segs[1] == "speed") return DslValue::num(record.spindle->speed);
        // The load may be absent even when the spindle is there, and then reads Null.
        if (segs[1] == "load") return record.spindle->load ? DslValue::num(*record.spindle->load) : DslValue::null();
        return fail(fmt::format("unknown spindle field `{}`", segs[1]));
    }
    if (root == "axes") return axis_value(segs, record);
    if (root == "metadata") {
        if (segs.size() < 2) return fail("path ends at `metadata`");
        return metadata_value(segs, record.metadata);
    }
    // Roots are matched exactly, case included, so `Source` ends here.
    return fail(fmt::format("unknown path root `{}`", root));
}

Result<DslValue> dsl_eval(const DslExpr& expr, const core::CanonicalMachineData& record) {
    return eval_node(expr, record);
}

}  // namespace kelm::dsl
