// A script's answer read from the engine's values is the one the text road
// gives: JSON.stringify in the engine, then the service's JSON reader. Each
// case's answer is taken both ways, the text road through a script that
// hands back the stringified text for the test to read.
#include "sandbox/js_answer.hpp"

#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "sandbox/js_sandbox.hpp"
#include "sandbox/sandbox_test_support.hpp"

namespace kelm::sandbox {
namespace {

using nlohmann::json;

// What a call answered: the record, or the failure's text.
using Answer = std::variant<json, std::string>;

Answer answer_of(std::string_view script) {
    auto loaded = JsSandbox::load_script(script, testing::roomy_limits);
    if (!loaded) return "load: " + loaded.error().message;
    auto out = (*loaded)->call_transform(std::string_view("{}"), "{}");
    if (auto* error = std::get_if<TransformError>(&out)) return error->message;
    if (std::holds_alternative<NoRecord>(out)) return std::string("no record");
    return std::get<json>(out);
}

// `body` ends with `return <value>;`.
Answer direct(const std::string& body) {
    return answer_of(fmt::format("function value() {{ {} }}\nfunction transform(r) {{ return value(); }}", body));
}

// The same value through the text road, as call_transform words it.
Answer by_text(const std::string& body) {
    // A string answer: it has no toJSON to call, whatever the script set.
    const auto seen = answer_of(fmt::format(
        "function value() {{ {} }}\nfunction transform(r) {{ const t = JSON.stringify(value());"
        " return t === undefined ? null : t; }}",
        body));
    if (auto* failure = std::get_if<std::string>(&seen)) {
        if (*failure == "no record") return std::string("transform returned a non-serializable value");
        return *failure;
    }
    auto parsed = core::parse_json_text(std::get<json>(seen).get<std::string>());
    if (!parsed) return "transform returned invalid JSON: " + parsed.error().message;
    return *parsed;
}

std::string shown(const Answer& a) {
    if (auto* v = std::get_if<json>(&a)) return v->dump();
    return "failure: " + std::get<std::string>(a);
}

TEST(JsAnswerRead, EveryAnswerReadsAsItsText) {
    const char* cases[] = {
        // Taken straight from the engine's values.
        R"(return {machine: {id: "M1"}, n: [1, 2.5, -3, "x", true, null], s: "\u00e9\ud83d\ude00\n\"q\u0000"};)",
        R"(return {b: 1, a: 2, 10: 3, 2: 4, "": 5, "\u043a\u043b\u044e\u0447": 6};)",
        R"(return [0, -0, 1.5, -2.25, 1e20, 2**53 - 1, -(2**53 - 1), 5e-324, 0.1 + 0.2, NaN, Infinity, -Infinity];)",
        R"(return {u: undefined, f() {}, s: Symbol(), [Symbol()]: 1, k: 1, a: [undefined, () => 1, Symbol()]};)",
        R"(return Object.defineProperty({a: 1}, "hidden", {value: 2, enumerable: false});)",
        R"(return JSON.parse('{"__proto__": 1, "x": [{}]}');)",
        R"(return Object.assign([1, 2], {extra: 3});)",
        R"(return "text";)",
        R"(return 42;)",
        R"(return false;)",
        R"(const o = {}; let at = o; for (let i = 0; i < 60; ++i) { at.n = {}; at = at.n; } return o;)",
        // Left to the text road.
        R"(return [1e21, 2**53, 2**53 + 2, 2**63, 2**64, -(2**63), 123456789012345680000];)",
        R"(return {get g() { return 7; }, a: 1};)",
        R"(return {toJSON() { return {x: 1}; }};)",
        R"(Object.prototype.toJSON = function () { return "p"; }; return {a: [1]};)",
        R"(Array.prototype.toJSON = function () { return "arr"; }; return {a: [1]};)",
        R"(return {d: new Date(0)};)",
        R"(return new (class K { constructor() { this.a = 1; } })();)",
        R"(const o = Object.create(null); o.a = 1; return o;)",
        R"(return new Proxy({a: 1}, {});)",
        R"(return [new Number(3), new String("s"), new Boolean(false)];)",
        R"(return new Uint8Array([1, 2]);)",
        R"(return [1, , 3];)",
        R"(return {s: "\ud800"};)",
        R"(return {"\udc00": 1};)",
        R"(const o = {}; let at = o; for (let i = 0; i < 70; ++i) { at.n = {}; at = at.n; } return o;)",
        R"(const o = {}; let at = o; for (let i = 0; i < 150; ++i) { at.n = {}; at = at.n; } return o;)",
        R"(return Array.from({length: 5000}, (_, i) => i);)",
        R"(return {big: "x".repeat(3 << 19)};)",
        R"(return {b: 10n};)",
        R"(const o = {}; o.self = o; return o;)",
        R"(return Symbol("top");)",
        R"(return () => 1;)",
    };
    for (const char* body : cases) {
        SCOPED_TRACE(body);
        const Answer want = by_text(body);
        EXPECT_EQ(shown(direct(body)), shown(want));
    }
}

}  // namespace
}  // namespace kelm::sandbox
