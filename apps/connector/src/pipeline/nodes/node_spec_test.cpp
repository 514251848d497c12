/*
 * Checks how a node's settings, told apart by `type`, are read into the NodeSpec variant and
 * written back. JSON text goes straight to `core::read_json_value`, while YAML text goes through
 * `from_yaml`, and both should end in the same alternative. Kinds with their own record keep the
 * members that record knows, and the other kinds keep whatever they were given. Refusals are
 * compared as full message text with the path of the failing field, so a change of wording or of
 * the kind list shows up here.
 */
#include "pipeline/nodes/node_spec.hpp"

#include <map>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::pipeline::nodes {
namespace {

using nlohmann::json;

// A syntax error and a refused setting come back through the same Result, so a test sees either
// one as a failed read. The parsed document is a local that outlives the read.
Result<NodeSpec> from_yaml(const char* text) {
    auto doc = core::parse_yaml_document(text);
    if (!doc) return fail(doc.error());
    core::YamlSource src(*doc);
    return core::read<NodeSpec>(src);
}

TEST(NodeSpec, KindTableNamesEveryKindInOrder) {
    // Only kinds with a row here are exercised. The same words, in the same order, make up the
    // expected list in the refusal test below, so a new kind touches both.
    const std::pair<NodeKind, std::string_view> rows[] = {
        {NodeKind::transform, "transform"}, {NodeKind::http, "http"},         {NodeKind::map, "map"},
        {NodeKind::filter, "filter"},       {NodeKind::branch, "branch"},     {NodeKind::sink, "sink"},
        {NodeKind::printer, "printer"},     {NodeKind::pass, "pass"},         {NodeKind::dedupe, "dedupe"},
        {NodeKind::join, "join"},           {NodeKind::ledger, "ledger"},     {NodeKind::reconcile, "reconcile"},
        {NodeKind::event, "event"},         {NodeKind::validate, "validate"}, {NodeKind::lookup, "lookup"},
        {NodeKind::soap, "soap"},           {NodeKind::sql, "sql"},           {NodeKind::email, "email"},
        {NodeKind::sftp, "sftp"},           {NodeKind::approve, "approve"},   {NodeKind::verify, "verify"},
    };
    // Members some kinds need besides `id` to read at all.
    const std::map<std::string_view, json> needed = {
        {"email", json::parse(R"({"smtp":{"host":"h"},"from":"f","to":"t","subject":"s"})")},
        {"sftp", json::parse(R"({"sftp":{"host":"h","username":"u"},"dir":"/","filename":"f"})")},
    };
    for (const auto& [kind, word] : rows) {
        EXPECT_EQ(node_kind_name(kind), word);
        // Each word selects its own kind, from JSON and from YAML alike.
        json members{{"type", std::string(word)}, {"id", "n"}};
        // For `email` the object grows from type and id to type, id, smtp, from, to and subject. A
        // kind without an entry must read with just type and id.
        if (auto more = needed.find(word); more != needed.end()) members.update(more->second);
        auto v = core::read_json_value<NodeSpec>(members);
        // ASSERT leaves the test at the first unreadable kind, because the next line dereferences
        // the result.
        ASSERT_TRUE(v) << word << ": " << v.error().with_path();
        EXPECT_EQ(node_kind(*v), kind) << word;
        // The JSON dump is also valid YAML flow syntax, so one text serves both readers. The
        // temporary string lives until the call returns, which keeps the pointer valid.
        auto y = from_yaml(members.dump().c_str());
        ASSERT_TRUE(y) << word << ": " << y.error().with_path();
        EXPECT_EQ(node_kind(*y), kind) << word;
    }
}

TEST(NodeSpec, KeepsSettingsOfKindsWithoutTheirOwnRecordAndWritesThemBack) {
    const auto text = R"({"when":"r.x > 1","id":"f","type":"filter","extra":{"a":[1,2.5,null]}})";
    auto v = core::read_json_value<NodeSpec>(json::parse(text));
    ASSERT_TRUE(v) << v.error().with_path();
    // The tag is written first wherever it stood in the input. The rest follow in the JSON
    // object's sorted key order, hence extra, id, when, although the input began with `when`.
    EXPECT_EQ(core::write_json_text(*v), R"({"type":"filter","extra":{"a":[1,2.5,null]},"id":"f","when":"r.x > 1"})");
    auto again = core::read_json_value<NodeSpec>(core::to_json_value(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
}

TEST(NodeSpec, TransformSettingsReadTheirOwnMembers) {
    auto v = from_yaml("{type: transform, id: t, backend: DSL, script: a.js, script_inline: ~, flow: f1}");
    ASSERT_TRUE(v) << v.error().with_path();
    // `get_if` gives null when the variant holds another alternative, so the check must come
    // before the dereference.
    const auto* t = std::get_if<TransformNodeSpec>(&*v);
    ASSERT_NE(t, nullptr);
    // The null `script_inline` and the missing `on_error` both read as nullopt.
    EXPECT_EQ(*t, (TransformNodeSpec{"t", "DSL", "a.js", std::nullopt, std::nullopt}));
    // Every member is written back, an absent one as null; unknown members are not kept.
    EXPECT_EQ(core::write_json_text(*v),
              R"({"type":"transform","id":"t","backend":"DSL","script":"a.js","script_inline":null,"on_error":null})");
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
    // Tag words are case-sensitive, so `Transform` is refused. The tag is judged before the other
    // members: `{"type":1}` lacks an id as well, yet the error is about the type. The tag also has
    // to sit inside an object, so neither a list nor a bare string selects a kind.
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
        // Success is turned into a marker text, so rows that read and rows that fail share one
        // comparison.
        EXPECT_EQ(v ? std::string("<read without error>") : v.error().with_path(), c.message) << c.input;
    }
    // A repeated member is caught where the document still has both (JSON values keep one).
    auto dup = from_yaml("{type: transform, id: t, script: a, script: b}");
    ASSERT_FALSE(dup);
    // Only the start is compared, since the message may go on after the field name.
    EXPECT_TRUE(dup.error().message.starts_with("duplicate field `script`")) << dup.error().message;
}

// The email and sftp kinds read their own records under the tag and write
// back beside it.
TEST(NodeSpec, EmailAndSftpSettingsReadTheirOwnMembers) {
    auto mail = from_yaml("{type: email, id: m, smtp: {host: h}, from: f, to: [a, b], subject: s, body: b, x: 1}");
    ASSERT_TRUE(mail) << mail.error().with_path();
    ASSERT_NE(std::get_if<EmailNodeSpec>(&*mail), nullptr);
    // This dump sorts all keys, so `type` comes last here, unlike in `write_json_text`. The
    // unknown `x` is gone, and the list given for `to` stays a list.
    EXPECT_EQ(core::to_json_value(*mail).dump(),
              R"({"body":"b","from":"f","id":"m","smtp":{"host":"h"},"subject":"s","to":["a","b"],"type":"email"})");

    auto upload = core::read_json_value<NodeSpec>(json::parse(
        R"({"type":"sftp","id":"u","sftp":{"host":"h","username":"u","use_mock":true},"dir":"/","filename":"f"})"));
    ASSERT_TRUE(upload) << upload.error().with_path();
    ASSERT_NE(std::get_if<SftpNodeSpec>(&*upload), nullptr);
    // `use_mock` is accepted on reading but written as `mock`. The second read below shows that
    // the written name is accepted too.
    EXPECT_EQ(core::to_json_value(*upload).dump(),
              R"({"dir":"/","filename":"f","id":"u","sftp":{"host":"h","mock":true,"username":"u"},"type":"sftp"})");
    auto again = core::read_json_value<NodeSpec>(core::to_json_value(*upload));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *upload);

    // A reading error names the field inside the kind's settings.
    auto bad = core::read_json_value<NodeSpec>(
        json::parse(R"({"type":"sftp","id":"u","sftp":{"host":"h"},"dir":"/","filename":"f"})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().with_path(), "sftp: missing field `username`");
    auto bad_mail = from_yaml("{type: email, id: m, smtp: {host: h}, from: f, to: 5, subject: s}");
    ASSERT_FALSE(bad_mail);
    // `to` takes a single text or a list of them, and the number 5 fits neither form.
    EXPECT_TRUE(
        bad_mail.error().with_path().starts_with("to: data did not match any variant of untagged enum Recipients"))
        << bad_mail.error().with_path();
}

}  // namespace
}  // namespace kelm::pipeline::nodes
