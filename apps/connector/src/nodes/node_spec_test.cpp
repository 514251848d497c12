/*
 * Exercises the node kind table from both ends: settings go in as JSON text, JSON values or YAML,
 * and come out as a typed alternative, as written JSON or as an error text. Most tests read a
 * node, compare what is written with an exact string, and often read that output again to show
 * that nothing was lost on the way. Exact strings pin key order, defaults and dropped members
 * together, so a change to a kind's record shows up here. A one-kind table defined below covers
 * settings that are kept as written.
 */
#include "nodes/node_spec.hpp"

#include <map>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/yaml_document.hpp"
#include "core/yaml_source.hpp"

namespace kelm::pipeline::nodes {
namespace {

// A table whose one kind keeps its members as written, as kinds without a
// settings record of their own do.
using KeptOnly = std::variant<KeptNodeSettings<NodeKind::filter>>;

}  // namespace
}  // namespace kelm::pipeline::nodes

namespace kelm::core {

// The specialization has to be declared before anything reads or writes `KeptOnly`, and it must
// sit in `kelm::core`, so the test namespace is closed above and opened again below.
template <>
struct ChoiceInfo<pipeline::nodes::KeptOnly> {
    static constexpr std::string_view name = "NodeSpec";
    static constexpr std::string_view tag = "type";
    // The word is the only one this table accepts. It selects the keeping record, whereas the real
    // table reads `filter` into FilterNodeSpec.
    static inline const auto alternatives =
        std::tuple{alternative<pipeline::nodes::KeptNodeSettings<pipeline::nodes::NodeKind::filter>>("filter")};
};

}  // namespace kelm::core

namespace kelm::pipeline::nodes {
namespace {

using nlohmann::json;

// A parse failure is passed on as the failure of the returned Result, so callers test one Result
// for both bad YAML and settings that do not fit.
Result<NodeSpec> from_yaml(const char* text) {
    auto doc = core::parse_yaml_document(text);
    if (!doc) return fail(doc.error());
    core::YamlSource src(*doc);
    return core::read<NodeSpec>(src);
}

// Ties three things together for each row: the enum value, its word, and the variant index that
// reading the word produces. `node_kind` casts that index to the enum, so an alternative out of
// order would show here as the wrong kind.
TEST(NodeSpec, KindTableNamesEveryKindInOrder) {
    struct Row {
        NodeKind kind;
        std::string_view word;
        // The members the kind requires besides `id`, in JSON syntax, which
        // YAML reads alike.
        std::string_view required = {};
    };
    // The rows are written out by hand, so a new kind is covered once it has a row here, with the
    // smallest set of members that lets it read.
    const Row rows[] = {
        {NodeKind::transform, "transform"},
        {NodeKind::http, "http", R"("url": "u")"},
        {NodeKind::map, "map", R"("over": "items")"},
        {NodeKind::filter, "filter", R"("when": "true")"},
        {NodeKind::branch, "branch", R"("branches": [])"},
        {NodeKind::sink, "sink", R"("sinks": ["hub"])"},
        {NodeKind::printer, "printer"},
        {NodeKind::pass, "pass"},
        {NodeKind::dedupe, "dedupe", R"("key": "${k}")"},
        {NodeKind::join, "join"},
        {NodeKind::ledger, "ledger", R"("ledger": "p", "side": "a", "key": "${id}")"},
        {NodeKind::reconcile, "reconcile",
         R"("name": "r", "left": {"ledger": "p", "side": "a"}, "right": {"ledger": "p", "side": "b"})"},
        {NodeKind::event, "event", R"("event_type": "order.placed")"},
        {NodeKind::validate, "validate", R"("schema": "s")"},
        {NodeKind::lookup, "lookup", R"("table": "t", "key": "k")"},
        {NodeKind::soap, "soap", R"("url": "u", "body": "b")"},
        {NodeKind::sql, "sql", R"("query": "SELECT 1")"},
        {NodeKind::email, "email", R"("smtp": {"host": "h"}, "from": "f", "to": "t", "subject": "s")"},
        {NodeKind::sftp, "sftp", R"("sftp": {"host": "h", "username": "u"}, "dir": "/", "filename": "f")"},
        {NodeKind::approve, "approve"},
        {NodeKind::verify, "verify", R"("code": "${scan.code}")"},
    };
    for (const auto& [kind, word, required] : rows) {
        EXPECT_EQ(node_kind_name(kind), word);
        // Each word selects its own kind, from JSON and from YAML alike.
        json object{{"type", std::string(word)}, {"id", "n"}};
        // For map this parses {"over": "items"} and merges it, giving an object with type, id and
        // over. Kinds without further required members skip the step.
        if (!required.empty()) object.update(json::parse("{" + std::string(required) + "}"));
        auto v = core::read_json_value<NodeSpec>(object);
        ASSERT_TRUE(v) << word << ": " << v.error().with_path();
        EXPECT_EQ(node_kind(*v), kind) << word;
        const std::string more = required.empty() ? std::string() : ", " + std::string(required);
        // Builds a YAML flow mapping, for map {type: map, id: n, "over": "items"}. With nothing
        // more required it is just type and id, without a trailing comma.
        auto y = from_yaml(("{type: " + std::string(word) + ", id: n" + more + "}").c_str());
        ASSERT_TRUE(y) << word << ": " << y.error().with_path();
        EXPECT_EQ(node_kind(*y), kind) << word;
    }
}

TEST(NodeSpec, KeepsSettingsOfKindsWithoutTheirOwnRecordAndWritesThemBack) {
    // `extra` is an ordinary member here, and its nested number, fraction and null must survive.
    // The order when, id, type, extra is deliberately not the order written back.
    const auto text = R"({"when":"r.x > 1","id":"f","type":"filter","extra":{"a":[1,2.5,null]}})";
    auto v = core::read_json_value<KeptOnly>(json::parse(text));
    ASSERT_TRUE(v) << v.error().with_path();
    // The tag comes first and the rest follows in the key order of the std::map that holds it:
    // extra, id, when.
    EXPECT_EQ(core::write_json_text(*v), R"({"type":"filter","extra":{"a":[1,2.5,null]},"id":"f","when":"r.x > 1"})");
    auto again = core::read_json_value<KeptOnly>(core::to_json_value(*v));
    ASSERT_TRUE(again);
    // Equality compares the kept members by key, so this holds whatever order the object was
    // written in.
    EXPECT_EQ(*again, *v);
}

TEST(NodeSpec, TransformSettingsReadTheirOwnMembers) {
    // `~` is YAML's null and reads as an absent `script_inline`. `on_error` is left out altogether
    // and ends up the same, while `flow` is not a member of the record.
    auto v = from_yaml("{type: transform, id: t, backend: DSL, script: a.js, script_inline: ~, flow: f1}");
    ASSERT_TRUE(v) << v.error().with_path();
    const auto* t = std::get_if<TransformNodeSpec>(&*v);
    ASSERT_NE(t, nullptr);
    // Positional values in member order: id, backend, script, script_inline, on_error. Reordering
    // the struct's members would break this line.
    EXPECT_EQ(*t, (TransformNodeSpec{"t", "DSL", "a.js", std::nullopt, std::nullopt}));
    // Every member is written back, an absent one as null; unknown members are not kept.
    EXPECT_EQ(core::write_json_text(*v),
              R"({"type":"transform","id":"t","backend":"DSL","script":"a.js","script_inline":null,"on_error":null})");
}

// The data-shaping kinds read their own records through the table and are
// written back tag first, without the node object's other members.
TEST(NodeSpec, ShapingKindsReadTheirOwnRecords) {
    // Layout members such as `x`, `y` and `flow` are accepted and left out of the output. The null
    // `timeout_ms` of join is left out as well, unlike the transform record's absent members.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"type": "pass", "id": "p", "x": 10, "y": 20, "flow": "main"})", R"({"type":"pass","id":"p"})"},
        {R"({"id": "f", "when": "t > 1", "type": "filter", "flow": "main"})",
         R"({"type":"filter","id":"f","when":"t > 1"})"},
        {R"({"type": "branch", "id": "b", "branches": [{"port": "hot", "when": "t > 1"}]})",
         R"({"type":"branch","id":"b","branches":[{"port":"hot","when":"t > 1"}]})"},
        {R"({"type": "map", "id": "m", "over": "items", "max": 10})",
         R"({"type":"map","id":"m","over":"items","max":10})"},
        {R"({"type": "join", "id": "j", "merge": "object", "timeout_ms": null})",
         R"({"type":"join","id":"j","merge":"object"})"},
        {R"({"type": "sink", "id": "s", "sinks": ["hub"], "x": 1})", R"({"type":"sink","id":"s","sinks":["hub"]})"},
        {R"({"type": "event", "id": "e", "event_type": "order.placed", "subject": "${order.id}"})",
         R"({"type":"event","id":"e","event_type":"order.placed","subject":"${order.id}"})"},
    };
    for (const auto& [text, written] : cases) {
        auto v = core::read_json_text<NodeSpec>(text);
        ASSERT_TRUE(v) << text << ": " << v.error().with_path();
        EXPECT_EQ(core::write_json_text(*v), written) << text;
        // The same JSON text is given to the YAML reader, which takes it as a flow mapping. Both
        // routes must yield equal settings.
        auto y = from_yaml(std::string(text).c_str());
        ASSERT_TRUE(y) << text << ": " << y.error().with_path();
        EXPECT_EQ(*y, *v) << text;
    }
    // `sink` in place of `sinks` is passed over as an unknown member, so the error names the
    // missing one and not the misspelt one.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({"type": "sink", "id": "s", "sink": "hub"})", "missing field `sinks`"},
        {R"({"type": "map", "id": "m", "over": "i", "max": 1.5})",
         "max: invalid type: floating point `1.5`, expected u64"},
        {R"({"type": "filter", "id": "f"})", "missing field `when`"},
    };
    for (const auto& [text, message] : refused) {
        auto v = core::read_json_value<NodeSpec>(json::parse(text));
        // An unexpected success is turned into a fixed text, so the comparison fails with a
        // readable message and `error()` is not called on a Result that holds a value.
        EXPECT_EQ(v ? std::string("<read without error>") : v.error().with_path(), message) << text;
    }
}

TEST(NodeSpec, DedupeLookupValidateAndSqlReadTheirOwnRecordsAndWriteTheTagFirst) {
    // Defaults are written out even when the input lacks them: `on_missing` becomes "fail" and
    // `on_invalid` becomes "quarantine". The null `mode` of sql has no such default and
    // disappears.
    const std::pair<const char*, const char*> cases[] = {
        {"{type: dedupe, id: d, key: '${k}', x: 1}", R"({"type":"dedupe","id":"d","key":"${k}","on_missing":"fail"})"},
        {"{type: lookup, id: l, table: t, key: k, into: e}",
         R"({"type":"lookup","id":"l","table":"t","key":"k","into":"e","on_missing":"fail"})"},
        {"{type: validate, id: v, schema: s}",
         R"({"type":"validate","id":"v","schema":"s","on_invalid":"quarantine"})"},
        {"{type: sql, id: q, query: SELECT 1, mode: ~}", R"({"type":"sql","id":"q","query":"SELECT 1"})"},
    };
    for (const auto& [yaml, written] : cases) {
        auto v = from_yaml(yaml);
        ASSERT_TRUE(v) << yaml << ": " << v.error().with_path();
        EXPECT_EQ(core::write_json_text(*v), written);
        auto again = core::read_json_value<NodeSpec>(core::to_json_value(*v));
        ASSERT_TRUE(again) << written;
        // Holds only if a default written out explicitly reads back to the same value as one
        // filled in for an absent member.
        EXPECT_EQ(*again, *v);
    }
    auto missing = core::read_json_value<NodeSpec>(json{{"type", "lookup"}, {"id", "l"}, {"key", "k"}});
    ASSERT_FALSE(missing);
    // The path holds no kind or tag in front, as the missing member belongs to the node object
    // itself.
    EXPECT_EQ(missing.error().with_path(), "missing field `table`");
}

// Kinds with their own record are written as one JSON object value: `type`
// and the kind's members with their keys in byte order, which read back.
TEST(NodeSpec, IntegrationKindsWriteTheirOwnMembersBesideTheirType) {
    struct Case {
        NodeKind kind;
        const char* input;
        const char* written;
    };
    // Inputs carry members that must not come back, such as `copies` and the `x` nested in
    // reconcile's right side, and lack ones that must appear, such as `fail_on` and `emit`.
    // Approve's empty `users` list is not written either.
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
        // `value` is a JSON object sorted by key, so `type` falls among the other members. Writing
        // the spec directly, as the tests above do, puts the tag first.
        EXPECT_EQ(core::write_json_text(value), c.written);
        auto again = core::read_json_value<NodeSpec>(value);
        ASSERT_TRUE(again) << c.written << ": " << again.error().with_path();
        EXPECT_EQ(*again, *v) << c.written;
    }
}

// A kind's reading error reaches the caller with its path, the tag aside.
TEST(NodeSpec, IntegrationKindsReportTheirOwnReadingErrors) {
    // Both reconcile cases leave `left` and `right` empty, yet the error reported concerns the
    // other member. Choice words are matched by exact case, so `Exceptions` is refused. A timeout
    // may be text such as "24h", but 1.5 fits none of its forms.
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
    // The words stand in table order, so adding, removing or moving a kind changes this text too.
    const std::string every =
        "expected one of `transform`, `http`, `map`, `filter`, `branch`, `sink`, `printer`, `pass`, `dedupe`, "
        "`join`, `ledger`, `reconcile`, `event`, `validate`, `lookup`, `soap`, `sql`, `email`, `sftp`, `approve`, "
        "`verify`";
    struct Case {
        const char* input;
        std::string message;
    };
    // Words are matched by exact case, so `Transform` is unknown. The array form that a settings
    // record such as map's accepts by itself is refused here, because a tagged choice needs an
    // object to find `type` in.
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
    // Only the start is compared, which leaves room for further text after the field name.
    EXPECT_TRUE(dup.error().message.starts_with("duplicate field `script`")) << dup.error().message;
}

// The email and sftp kinds read their own records under the tag and write
// back beside it.
TEST(NodeSpec, EmailAndSftpSettingsReadTheirOwnMembers) {
    // `to` is given as a list here and as a single string in the kind table test; both forms are
    // accepted.
    auto mail = from_yaml("{type: email, id: m, smtp: {host: h}, from: f, to: [a, b], subject: s, body: b, x: 1}");
    ASSERT_TRUE(mail) << mail.error().with_path();
    // Checks the alternative itself, as the output alone would not tell which record held the
    // members.
    ASSERT_NE(std::get_if<EmailNodeSpec>(&*mail), nullptr);
    EXPECT_EQ(core::to_json_value(*mail).dump(),
              R"({"body":"b","from":"f","id":"m","smtp":{"host":"h"},"subject":"s","to":["a","b"],"type":"email"})");

    // The input says `use_mock` and the output says `mock`. Reading that output again must give
    // equal settings, so both spellings have to reach the same field.
    auto upload = core::read_json_value<NodeSpec>(json::parse(
        R"({"type":"sftp","id":"u","sftp":{"host":"h","username":"u","use_mock":true},"dir":"/","filename":"f"})"));
    ASSERT_TRUE(upload) << upload.error().with_path();
    ASSERT_NE(std::get_if<SftpNodeSpec>(&*upload), nullptr);
    EXPECT_EQ(core::to_json_value(*upload).dump(),
              R"({"dir":"/","filename":"f","id":"u","sftp":{"host":"h","mock":true,"username":"u"},"type":"sftp"})");
    auto again = core::read_json_value<NodeSpec>(core::to_json_value(*upload));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *upload);

    // A reading error names the field inside the kind's settings.
    auto bad = core::read_json_value<NodeSpec>(
        json::parse(R"({"type":"sftp","id":"u","sftp":{"host":"h"},"dir":"/","filename":"f"})"));
    ASSERT_FALSE(bad);
    // The leading `sftp` is the nested member that lacks the username, not the node's kind, which
    // happens to share the word.
    EXPECT_EQ(bad.error().with_path(), "sftp: missing field `username`");
    auto bad_mail = from_yaml("{type: email, id: m, smtp: {host: h}, from: f, to: 5, subject: s}");
    ASSERT_FALSE(bad_mail);
    // A number is neither of the two forms `to` accepts. The prefix check again ignores whatever
    // follows the type's name.
    EXPECT_TRUE(
        bad_mail.error().with_path().starts_with("to: data did not match any variant of untagged enum Recipients"))
        << bad_mail.error().with_path();
}

}  // namespace
}  // namespace kelm::pipeline::nodes
