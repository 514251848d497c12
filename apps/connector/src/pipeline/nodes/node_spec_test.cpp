#include "pipeline/nodes/node_spec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::pipeline::nodes {
namespace {

using nlohmann::json;

Result<NodeSpec> from_yaml(const char* text) {
    auto doc = core::parse_yaml_document(text);
    if (!doc) return fail(doc.error());
    core::YamlSource src(*doc);
    return core::read<NodeSpec>(src);
}

TEST(NodeSpec, KindTableNamesEveryKindInOrder) {
    const std::pair<NodeKind, std::string_view> rows[] = {
        {NodeKind::transform, "transform"}, {NodeKind::http, "http"},         {NodeKind::map, "map"},
        {NodeKind::filter, "filter"},       {NodeKind::branch, "branch"},     {NodeKind::sink, "sink"},
        {NodeKind::printer, "printer"},     {NodeKind::pass, "pass"},         {NodeKind::dedupe, "dedupe"},
        {NodeKind::join, "join"},           {NodeKind::ledger, "ledger"},     {NodeKind::reconcile, "reconcile"},
        {NodeKind::event, "event"},         {NodeKind::validate, "validate"}, {NodeKind::lookup, "lookup"},
        {NodeKind::soap, "soap"},           {NodeKind::sql, "sql"},           {NodeKind::email, "email"},
        {NodeKind::sftp, "sftp"},           {NodeKind::approve, "approve"},   {NodeKind::verify, "verify"},
    };
    // Members that a kind's own record requires beside `id`.
    const std::map<std::string_view, std::string> required = {
        {"ledger", R"(, "ledger": "p", "side": "a", "key": "${id}")"},
        {"reconcile", R"(, "name": "r", "left": {"ledger": "p", "side": "a"}, "right": {"ledger": "p", "side": "b"})"},
        {"verify", R"(, "code": "${scan.code}")"},
    };
    for (const auto& [kind, word] : rows) {
        EXPECT_EQ(node_kind_name(kind), word);
        const auto more = required.contains(word) ? required.at(word) : std::string();
        // Each word selects its own kind, from JSON and from YAML alike.
        auto v = core::read_json_value<NodeSpec>(
            json::parse(R"({"type": ")" + std::string(word) + R"(", "id": "n")" + more + "}"));
        ASSERT_TRUE(v) << word << ": " << v.error().with_path();
        EXPECT_EQ(node_kind(*v), kind) << word;
        auto y = from_yaml(("{type: " + std::string(word) + ", id: n" + more + "}").c_str());
        ASSERT_TRUE(y) << word << ": " << y.error().with_path();
        EXPECT_EQ(node_kind(*y), kind) << word;
    }
}

TEST(NodeSpec, KeepsSettingsOfKindsWithoutTheirOwnRecordAndWritesThemBack) {
    const auto text = R"({"when":"r.x > 1","id":"f","type":"filter","extra":{"a":[1,2.5,null]}})";
    auto v = core::read_json_value<NodeSpec>(json::parse(text));
    ASSERT_TRUE(v) << v.error().with_path();
    EXPECT_EQ(core::write_json_text(*v), R"({"type":"filter","extra":{"a":[1,2.5,null]},"id":"f","when":"r.x > 1"})");
    auto again = core::read_json_value<NodeSpec>(core::to_json_value(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
}

TEST(NodeSpec, TransformSettingsReadTheirOwnMembers) {
    auto v = from_yaml("{type: transform, id: t, backend: DSL, script: a.js, script_inline: ~, flow: f1}");
    ASSERT_TRUE(v) << v.error().with_path();
    const auto* t = std::get_if<TransformNodeSpec>(&*v);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(*t, (TransformNodeSpec{"t", "DSL", "a.js", std::nullopt, std::nullopt}));
    // Every member is written back, an absent one as null; unknown members are not kept.
    EXPECT_EQ(core::write_json_text(*v),
              R"({"type":"transform","id":"t","backend":"DSL","script":"a.js","script_inline":null,"on_error":null})");
}

// Kinds with their own record are written as one JSON object value: `type`
// and the kind's members with their keys in byte order, which read back.
TEST(NodeSpec, IntegrationKindsWriteTheirOwnMembersBesideTheirType) {
    struct Case {
        NodeKind kind;
        const char* input;
        const char* written;
    };
    const Case cases[] = {
        {NodeKind::printer, R"({"type":"printer","id":"p","printer":"z1","message":"FMT-3","copies":2})",
         R"({"id":"p","message":"FMT-3","printer":"z1","type":"printer"})"},
        {NodeKind::verify, R"({"type":"verify","id":"check","code":"${scan.code}"})",
         R"({"code":"${scan.code}","fail_on":"never","id":"check","type":"verify"})"},
        {NodeKind::ledger, R"({"type":"ledger","id":"l","ledger":"payments","side":"hub","key":"${id}"})",
         R"({"id":"l","key":"${id}","ledger":"payments","on_missing":"fail","side":"hub","type":"ledger"})"},
        {NodeKind::reconcile,
         R"({"type":"reconcile","id":"recon","name":"doku-vs-netsuite","left":{"ledger":"payments","side":"doku"},)"
         R"("right":{"side":"netsuite","ledger":"payments","x":1},"tolerance":0.01})",
         R"({"alert":false,"emit":"always","id":"recon","ignore_case":false,"left":{"ledger":"payments",)"
         R"("side":"doku"},"name":"doku-vs-netsuite","right":{"ledger":"payments","side":"netsuite"},)"
         R"("tolerance":0.01,"type":"reconcile"})"},
        {NodeKind::approve, R"({"type":"approve","id":"a","users":[],"timeout":"24h","escalate_after":3600})",
         R"({"escalate_after":3600,"id":"a","timeout":"24h","type":"approve"})"},
    };
    for (const auto& c : cases) {
        auto v = core::read_json_text<NodeSpec>(c.input);
        ASSERT_TRUE(v) << c.input << ": " << v.error().with_path();
        EXPECT_EQ(node_kind(*v), c.kind) << c.input;
        const auto value = core::to_json_value(*v);
        EXPECT_EQ(core::write_json_text(value), c.written);
        auto again = core::read_json_value<NodeSpec>(value);
        ASSERT_TRUE(again) << c.written << ": " << again.error().with_path();
        EXPECT_EQ(*again, *v) << c.written;
    }
}

// A kind's reading error reaches the caller with its path, the tag aside.
TEST(NodeSpec, IntegrationKindsReportTheirOwnReadingErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"reconcile","id":"r","left":{},"right":{}})", "missing field `name`"},
        {R"({"type":"reconcile","id":"r","name":"n","left":{},"right":{},"emit":"Exceptions"})",
         "emit: unknown variant `Exceptions`, expected `always` or `exceptions`"},
        {R"({"type":"ledger","id":"l","ledger":"p","side":"s","key":"k","on_missing":"skip"})",
         "on_missing: unknown variant `skip`, expected `fail` or `pass`"},
        {R"({"type":"printer","line":"L1"})", "missing field `id`"},
        {R"({"type":"verify","id":"v"})", "missing field `code`"},
        {R"({"type":"approve","id":"a","timeout":1.5})",
         "timeout: data did not match any variant of untagged enum Ttl"},
    };
    for (const auto& [input, message] : cases) {
        auto v = core::read_json_value<NodeSpec>(json::parse(input));
        EXPECT_EQ(v ? std::string("<read without error>") : v.error().with_path(), message) << input;
    }
}

TEST(NodeSpec, RefusesUnknownOrMissingTypesAndBadTransformMembers) {
    const std::string every =
        "expected one of `transform`, `http`, `map`, `filter`, `branch`, `sink`, `printer`, `pass`, `dedupe`, "
        "`join`, `ledger`, `reconcile`, `event`, `validate`, `lookup`, `soap`, `sql`, `email`, `sftp`, `approve`, "
        "`verify`";
    struct Case {
        const char* input;
        std::string message;
    };
    const Case cases[] = {
        {R"({"type":"source","id":"s"})", "unknown variant `source`, " + every},
        {R"({"type":"Transform","id":"s"})", "unknown variant `Transform`, " + every},
        {R"({"id":"s"})", "missing field `type`"},
        {R"({"type":1})", "type: invalid type: integer `1`, expected variant identifier"},
        {R"({"type":"transform"})", "missing field `id`"},
        {R"({"type":"transform","id":"t","on_error":5})", "on_error: invalid type: integer `5`, expected a string"},
        {R"({"type":"transform","id":"t","id":"u"})", "<read without error>"},
        {R"(["transform","t"])", "invalid type: sequence, expected internally tagged enum NodeSpec"},
        {R"("pass")", "invalid type: string \"pass\", expected internally tagged enum NodeSpec"},
    };
    for (const auto& c : cases) {
        auto v = core::read_json_value<NodeSpec>(json::parse(c.input));
        EXPECT_EQ(v ? std::string("<read without error>") : v.error().with_path(), c.message) << c.input;
    }
    // A repeated member is caught where the document still has both (JSON values keep one).
    auto dup = from_yaml("{type: transform, id: t, script: a, script: b}");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().message.starts_with("duplicate field `script`")) << dup.error().message;
}

}  // namespace
}  // namespace kelm::pipeline::nodes
