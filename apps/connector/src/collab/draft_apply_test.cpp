/*
 * Applies edits written as JSON text to small drafts and checks what comes back, message included,
 * and what the draft holds afterwards. The merge rules run as rows of one table, each on a newly
 * built draft, and an edit that is refused or finds no target must leave that draft equal to its
 * copy. The separate tests cover what a row cannot express: order numbers, size limits, the edit's
 * own form, and the state a draft keeps beside its tables. For that state, the edge index and the
 * weight, the kept value is compared with one worked out afresh.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collab/collab_test_support.hpp"
#include "collab/draft.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"

namespace kelm::collab {
namespace {

using nlohmann::json;
using test_support::op_of;

// Tabs main and f2; a -> b -> c in main, x in f2, and "loose" without a flow.
Draft base_draft() {
    // Built with put, which takes the fields as given, so "loose" can lack a flow; a node_add
    // would have filled one in. The order of the calls matters: main is put before f2 and is
    // therefore the first flow, the one that nodes added without a flow join. Many rows in the
    // table below expect "main" for that reason.
    Draft d;
    d.put(EntityKind::flows, "main", json{{"name", "Main"}});
    d.put(EntityKind::flows, "f2", json{{"name", "Two"}});
    d.put(EntityKind::nodes, "a", json{{"type", "source"}, {"flow", "main"}});
    d.put(EntityKind::nodes, "b", json{{"type", "filter"}, {"flow", "main"}, {"label", "old"}});
    d.put(EntityKind::nodes, "c", json{{"type", "sink"}, {"flow", "main"}});
    d.put(EntityKind::nodes, "x", json{{"type", "sink"}, {"flow", "f2"}});
    d.put(EntityKind::nodes, "loose", json{{"type", "sink"}});
    d.put(EntityKind::edges, "e1", json{{"from", "a"}, {"to", "b"}, {"from_port", "out"}});
    d.put(EntityKind::edges, "e2", json{{"from", "b"}, {"to", "c"}, {"from_port", "out"}});
    return d;
}

// After the op: the entity's fields, or absent (null pointer).
struct Expect {
    EntityKind kind;
    // Only a pointer, so the text must outlive the row; id128 is a local of the test for this
    // reason.
    const char* id;
    // JSON text that must match the entity's fields in full: a field too many fails as much as one
    // missing.
    const char* fields;
};

struct RuleCase {
    const char* name;
    std::vector<const char*> before;  // applied first, whatever they give
    // An owning string, unlike the edits in `before`, because some rows put their edit together at
    // run time from the long ids.
    std::string op;
    // Compared with code and message, so a change of wording in a refusal breaks the row that
    // expects it.
    ApplyOutcome outcome;
    // When empty, the row checks the outcome alone, plus the unchanged draft if the edit did not
    // apply.
    std::vector<Expect> after;
};

const ApplyOutcome kApplied = ApplyOutcome::applied();
const ApplyOutcome kNoTarget = ApplyOutcome::no_target();

TEST(MergeRules, EachRuleAppliesRefusesOrFindsNoTarget) {
    // One id on each side of the length limit.
    const std::string id128(128, 'n');
    const std::string id129(129, 'n');
    // The tab makes the id bad and the length makes the message cut it: of these 61 characters the
    // message shows 40, the tab and 39 times z. All are single bytes, so substr(0, 40) cuts at the
    // same place as the character count.
    const std::string long_bad = "\t" + std::string(60, 'z');
    // The rows lean on the edges of base_draft. For example "back" from c to a is a cycle because
    // a reaches c over e1 and e2, while "skip" from a to c is not, as nothing leads from c back to
    // a. An edge "e9" from a to b without a port clashes with e1, since the missing port reads as
    // "out"; with port "err" it is accepted. In the raw strings \t is a JSON escape that the
    // parser resolves, whereas the row with U+0085 uses an ordinary literal to send the bytes
    // themselves.
    const RuleCase cases[] = {
        {"set on a deleted node is no target",
         {R"({"t":"node_del","id":"b"})"},
         R"({"t":"node_set","id":"b","set":{"x":1}})",
         kNoTarget,
         {{EntityKind::nodes, "b", nullptr}}},
        {"add of an existing id replaces every field",
         {},
         R"({"t":"node_add","node":{"id":"b","type":"map"}})",
         kApplied,
         {{EntityKind::nodes, "b", R"({"flow":"main","type":"map"})"}}},
        {"add into a missing flow is no target",
         {},
         R"({"t":"node_add","node":{"id":"n","type":"t","flow":"gone"}})",
         kNoTarget,
         {{EntityKind::nodes, "n", nullptr}}},
        {"set moving an existing node to a missing flow",
         {},
         R"({"t":"node_set","id":"a","set":{"flow":"zz"}})",
         ApplyOutcome::conflict("flow 'zz' does not exist"),
         {{EntityKind::nodes, "a", R"({"flow":"main","type":"source"})"}}},
        {"set moving a missing node to a missing flow",
         {},
         R"({"t":"node_set","id":"q","set":{"flow":"zz"}})",
         kNoTarget,
         {}},
        {"set moves a node to another flow",
         {},
         R"({"t":"node_set","id":"b","set":{"flow":"f2"}})",
         kApplied,
         {{EntityKind::nodes, "b", R"({"flow":"f2","label":"old","type":"filter"})"},
          {EntityKind::edges, "e1", R"({"from":"a","from_port":"out","to":"b"})"}}},
        {"type set empty",
         {},
         R"({"t":"node_set","id":"a","set":{"type":""}})",
         ApplyOutcome::invalid("a node always has a type"),
         {}},
        {"type set to a number",
         {},
         R"({"t":"node_set","id":"a","set":{"type":3}})",
         ApplyOutcome::invalid("a node always has a type"),
         {}},
        {"type unset",
         {},
         R"({"t":"node_set","id":"a","unset":["type"]})",
         ApplyOutcome::invalid("a node always has a type"),
         {}},
        {"id set",
         {},
         R"({"t":"node_set","id":"a","set":{"id":"z"}})",
         ApplyOutcome::invalid("the id of an entity cannot change"),
         {}},
        {"id unset wins over a type fault",
         {},
         R"({"t":"node_set","id":"a","set":{"type":""},"unset":["id"]})",
         ApplyOutcome::invalid("the id of an entity cannot change"),
         {}},
        {"flow_set unsetting type",
         {},
         R"({"t":"flow_set","id":"main","unset":["type"]})",
         ApplyOutcome::invalid("a node always has a type"),
         {}},
        {"set wins over unset of the same name",
         {},
         R"({"t":"node_set","id":"b","set":{"label":"new"},"unset":["label"]})",
         kApplied,
         {{EntityKind::nodes, "b", R"({"flow":"main","label":"new","type":"filter"})"}}},
        {"set null stores null",
         {},
         R"({"t":"node_set","id":"a","set":{"note":null}})",
         kApplied,
         {{EntityKind::nodes, "a", R"({"flow":"main","note":null,"type":"source"})"}}},
        {"unset removes, absent names ignored",
         {},
         R"({"t":"node_set","id":"b","unset":["label","nothing"]})",
         kApplied,
         {{EntityKind::nodes, "b", R"({"flow":"main","type":"filter"})"}}},
        {"empty set and unset on an existing node still applies", {}, R"({"t":"node_set","id":"a"})", kApplied, {}},
        {"id of 128 bytes",
         {},
         R"({"t":"node_add","node":{"id":")" + id128 + R"(","type":"t"}})",
         kApplied,
         {{EntityKind::nodes, id128.c_str(), R"({"flow":"main","type":"t"})"}}},
        {"id of 129 bytes",
         {},
         R"({"t":"node_add","node":{"id":")" + id129 + R"(","type":"t"}})",
         ApplyOutcome::invalid("a node needs an id of 1-128 characters"),
         {}},
        {"added edge without id",
         {},
         R"({"t":"edge_add","edge":{"from":"a","to":"c"}})",
         ApplyOutcome::invalid("an edge needs an id of 1-128 characters"),
         {}},
        {"added flow with a number id",
         {},
         R"({"t":"flow_add","flow":{"id":7}})",
         ApplyOutcome::invalid("a flow needs an id of 1-128 characters"),
         {}},
        {"node without type",
         {},
         R"({"t":"node_add","node":{"id":"n"}})",
         ApplyOutcome::invalid("a node needs a type"),
         {}},
        {"id with a tab", {}, R"({"t":"node_del","id":"a\tb"})", ApplyOutcome::invalid("bad id 'a\tb'"), {}},
        {"id with U+0085",
         {},
         "{\"t\":\"node_del\",\"id\":\"a\xC2\x85\"}",
         ApplyOutcome::invalid("bad id 'a\xC2\x85'"),
         {}},
        {"bad id shows 40 characters",
         {},
         R"({"t":"edge_del","id":"\t)" + std::string(60, 'z') + R"("})",
         ApplyOutcome::invalid("bad id '" + long_bad.substr(0, 40) + "'"),
         {}},
        {"empty id", {}, R"({"t":"flow_set","id":""})", ApplyOutcome::invalid("bad id ''"), {}},
        {"edge to itself",
         {},
         R"({"t":"edge_add","edge":{"id":"s","from":"a","to":"a"}})",
         ApplyOutcome::conflict("the connection would make a cycle"),
         {}},
        {"edge closing a cycle",
         {},
         R"({"t":"edge_add","edge":{"id":"back","from":"c","to":"a"}})",
         ApplyOutcome::conflict("the connection would make a cycle"),
         {{EntityKind::edges, "back", nullptr}}},
        {"edge skipping ahead is no cycle",
         {},
         R"({"t":"edge_add","edge":{"id":"skip","from":"a","to":"c"}})",
         kApplied,
         {{EntityKind::edges, "skip", R"({"from":"a","from_port":"out","to":"c"})"}}},
        // The checks follow the edges that leave each node; after an edge is
        // removed or given other ends they read the draft as it now is.
        {"a removed edge no longer closes a cycle",
         {R"({"t":"edge_add","edge":{"id":"skip","from":"a","to":"b","from_port":"err"}})",
          R"({"t":"edge_del","id":"e2"})"},
         R"({"t":"edge_add","edge":{"id":"back","from":"c","to":"a"}})",
         kApplied,
         {{EntityKind::edges, "back", R"({"from":"c","from_port":"out","to":"a"})"}}},
        {"an edge given other ends is checked by its new ends",
         {R"({"t":"edge_add","edge":{"id":"skip","from":"a","to":"b","from_port":"err"}})",
          R"({"t":"edge_add","edge":{"id":"e2","from":"a","to":"c"}})"},
         R"({"t":"edge_add","edge":{"id":"up","from":"c","to":"b"}})",
         kApplied,
         {{EntityKind::edges, "up", R"({"from":"c","from_port":"out","to":"b"})"}}},
        {"a deleted node's edges no longer close a cycle",
         {R"({"t":"edge_add","edge":{"id":"skip","from":"a","to":"b","from_port":"err"}})",
          R"({"t":"node_del","id":"b"})"},
         R"({"t":"edge_add","edge":{"id":"back","from":"c","to":"a"}})",
         kApplied,
         {{EntityKind::edges, "e1", nullptr}, {EntityKind::edges, "skip", nullptr}}},
        {"an edge added after the first check closes a cycle",
         {R"({"t":"edge_add","edge":{"id":"skip","from":"a","to":"b","from_port":"err"}})",
          R"({"t":"edge_add","edge":{"id":"e3","from":"c","to":"x2"}})",
          R"({"t":"node_add","node":{"id":"d","type":"sink","flow":"main"}})",
          R"({"t":"edge_add","edge":{"id":"e4","from":"c","to":"d"}})"},
         R"({"t":"edge_add","edge":{"id":"back","from":"d","to":"a"}})",
         ApplyOutcome::conflict("the connection would make a cycle"),
         {{EntityKind::edges, "back", nullptr}}},
        {"second edge on the same port",
         {},
         R"({"t":"edge_add","edge":{"id":"e9","from":"a","to":"b"}})",
         ApplyOutcome::conflict("the nodes are already connected"),
         {}},
        {"second edge on another port",
         {},
         R"({"t":"edge_add","edge":{"id":"e9","from":"a","to":"b","from_port":"err"}})",
         kApplied,
         {{EntityKind::edges, "e9", R"({"from":"a","from_port":"err","to":"b"})"}}},
        {"same edge id again replaces it",
         {},
         R"({"t":"edge_add","edge":{"id":"e1","from":"a","to":"b","w":2}})",
         kApplied,
         {{EntityKind::edges, "e1", R"({"from":"a","from_port":"out","to":"b","w":2})"}}},
        {"edge across flows",
         {},
         R"({"t":"edge_add","edge":{"id":"n1","from":"a","to":"x"}})",
         ApplyOutcome::conflict("an edge cannot cross flows"),
         {}},
        {"edge to a node without flow",
         {},
         R"({"t":"edge_add","edge":{"id":"n1","from":"a","to":"loose"}})",
         ApplyOutcome::conflict("an edge cannot cross flows"),
         {}},
        {"edge with a number end",
         {},
         R"({"t":"edge_add","edge":{"id":"n1","from":5,"to":"a"}})",
         ApplyOutcome::invalid("an edge needs from and to"),
         {}},
        {"edge to a missing node",
         {},
         R"({"t":"edge_add","edge":{"id":"n1","from":"a","to":"gone"}})",
         kNoTarget,
         {{EntityKind::edges, "n1", nullptr}}},
        {"edge with a non-string port keeps it",
         {},
         R"({"t":"edge_add","edge":{"id":"n1","from":"a","to":"c","from_port":3}})",
         kApplied,
         {{EntityKind::edges, "n1", R"({"from":"a","from_port":3,"to":"c"})"}}},
        {"node delete takes its edges",
         {},
         R"({"t":"node_del","id":"b"})",
         kApplied,
         {{EntityKind::nodes, "b", nullptr}, {EntityKind::edges, "e1", nullptr}, {EntityKind::edges, "e2", nullptr}}},
        {"delete of a missing node still drops edges naming it",
         {R"({"t":"node_del","id":"b"})"},
         R"({"t":"node_del","id":"b"})",
         kNoTarget,
         {}},
        {"edge delete of a missing edge", {}, R"({"t":"edge_del","id":"zz"})", kNoTarget, {}},
        {"flow delete takes its nodes and their edges",
         {},
         R"({"t":"flow_del","id":"main"})",
         kApplied,
         {{EntityKind::flows, "main", nullptr},
          {EntityKind::nodes, "a", nullptr},
          {EntityKind::nodes, "c", nullptr},
          {EntityKind::edges, "e2", nullptr},
          {EntityKind::nodes, "x", R"({"flow":"f2","type":"sink"})"},
          {EntityKind::nodes, "loose", R"({"type":"sink"})"}}},
        {"the last flow stays",
         {R"({"t":"flow_del","id":"f2"})"},
         R"({"t":"flow_del","id":"main"})",
         ApplyOutcome::conflict("the last flow cannot be deleted"),
         {{EntityKind::flows, "main", R"({"name":"Main"})"}}},
        {"delete of a missing flow in a one-flow draft",
         {R"({"t":"flow_del","id":"f2"})"},
         R"({"t":"flow_del","id":"gone"})",
         kNoTarget,
         {}},
        {"flow add without name",
         {},
         R"({"t":"flow_add","flow":{"id":"f3"}})",
         kApplied,
         {{EntityKind::flows, "f3", R"({"name":""})"}}},
        {"flow set on a missing flow", {}, R"({"t":"flow_set","id":"gone","set":{"name":"x"}})", kNoTarget, {}},
        {"flow set renames",
         {},
         R"({"t":"flow_set","id":"f2","set":{"name":"Line 2"}})",
         kApplied,
         {{EntityKind::flows, "f2", R"({"name":"Line 2"})"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A draft per row, so that rows stay independent and can be added or moved freely.
        Draft d = base_draft();
        // Outcomes are ignored here because a row may include an edit that fails, such as the edge
        // to the missing node x2. Where the first of these edits adds "skip", its connection
        // checks get the edge index built, so the edits after it have to keep that index up to
        // date.
        for (const char* before : c.before) d.apply(op_of(before));
        // Copied after the preliminary edits, so the comparison below covers the tested edit
        // alone.
        const Draft unchanged = d;
        EXPECT_EQ(d.apply(op_of(c.op)), c.outcome);
        if (c.outcome.kind != ApplyOutcome::Kind::applied) {
            // Draft equality takes in next_order besides the three tables, so a failed edit that
            // used up an order number would show. The edge index and the counted weight do not
            // take part.
            EXPECT_EQ(d, unchanged) << "a refused or no-target edit changed the draft";
        }
        for (const auto& e : c.after) {
            SCOPED_TRACE(e.id);
            const auto& table = d.table(e.kind);
            auto it = table.find(e.id);
            if (e.fields == nullptr) {
                EXPECT_EQ(it, table.end());
            } else {
                // Has to be an ASSERT, as the next line reads through the iterator. When it fails
                // the whole test ends and later rows do not run.
                ASSERT_NE(it, table.end());
                EXPECT_TRUE(core::json_equal(it->second.fields, json::parse(e.fields))) << it->second.fields.dump();
            }
        }
    }
}

TEST(MergeRules, OrderNumbersFollowFirstAppearance) {
    Draft d = base_draft();
    // The nine entities of base_draft share one counter: main takes 0, f2 1, a 2 and b 3, which
    // leaves 9 as the next number.
    const std::uint64_t next = d.next_order;
    const std::uint64_t b_order = d.nodes.at("b").order;
    // Replacing b keeps its place in the document and uses no number.
    ASSERT_EQ(d.apply(op_of(R"({"t":"node_add","node":{"id":"b","type":"map"}})")), kApplied);
    EXPECT_EQ(d.nodes.at("b").order, b_order);
    EXPECT_EQ(d.next_order, next);
    // A deletion does not give its number back: next_order stays at 9, so the b added below takes
    // 9 instead of its former 3 and the counter moves on to 10.
    ASSERT_EQ(d.apply(op_of(R"({"t":"node_del","id":"b"})")), kApplied);
    EXPECT_EQ(d.next_order, next);
    ASSERT_EQ(d.apply(op_of(R"({"t":"node_add","node":{"id":"b","type":"map"}})")), kApplied);
    EXPECT_EQ(d.nodes.at("b").order, next) << "brought back at the end of the document";
    EXPECT_EQ(d.next_order, next + 1);
}

TEST(MergeRules, NodeWithoutFlowJoinsTheFirstFlowByOrderNotById) {
    // Starts from an empty draft, since base_draft already has flows and the first add must find
    // none.
    Draft d;
    ASSERT_EQ(d.apply(op_of(R"({"t":"node_add","node":{"id":"n","type":"t"}})")), kNoTarget) << "no flow at all";
    // The ids are chosen against the order of adding: b comes first by order number, a comes first
    // in the table, which is sorted by id. Taking simply the first table entry would therefore put
    // the node into a and fail the test.
    d.apply(op_of(R"({"t":"flow_add","flow":{"id":"b"}})"));
    d.apply(op_of(R"({"t":"flow_add","flow":{"id":"a"}})"));
    ASSERT_EQ(d.apply(op_of(R"({"t":"node_add","node":{"id":"n","type":"t"}})")), kApplied);
    EXPECT_EQ(d.nodes.at("n").fields.at("flow"), "b");
}

TEST(MergeRules, FieldsSizeLimitIsInclusive) {
    // {"id":"big","pad":"...","type":"t"} written compactly.
    const std::size_t frame = std::string(R"({"id":"big","pad":"","type":"t"})").size();
    // The frame is 32 bytes, so the pad has 524256 letters for the first round and the object
    // comes to exactly 524288 bytes, which is accepted. One letter more makes 524289 and is
    // refused. The letter p needs no escaping, so each one adds a single byte.
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(extra);
        const json node{{"id", "big"}, {"type", "t"}, {"pad", std::string(kMaxOpFieldsBytes - frame + extra, 'p')}};
        Draft d = base_draft();
        // The flow that node_add fills in for this node comes after the size check, so it does not
        // push the first round over the limit.
        const ApplyOutcome got = d.apply(Op{NodeAdd{node}});
        EXPECT_EQ(got, extra == 0 ? kApplied : ApplyOutcome::invalid("an op may carry at most 524288 bytes of fields"));
    }
}

TEST(MergeRules, BroadcastFormKeepsTheEditAsSent) {
    const Op op = op_of(R"({"t":"edge_add","edge":{"id":"skip","from":"a","to":"c"}})");
    Draft d = base_draft();
    ASSERT_EQ(d.apply(op), kApplied);
    // The default port goes into the draft and not into the edit. Whoever receives the edit fills
    // in the same default by applying the same rules, so the two drafts still agree.
    EXPECT_FALSE(collab_op_to_json(op).at("edge").contains("from_port"));
    EXPECT_EQ(d.edges.at("skip").fields.at("from_port"), "out");
}

// The edges each node leaves by belong to one draft: a copy (a snapshot, the
// room's reset) reads its own, also after the draft it came from is gone.
TEST(MergeRules, ACopiedDraftChecksConnectionsByItsOwnEdges) {
    // Held by pointer so that it can be destroyed while its copies live on; an index still
    // pointing into its edges would then be read after they are gone.
    auto original = std::make_unique<Draft>(base_draft());
    // The connection checks of this edit build the original's index. Without that step there would
    // be no index for a copy or a move to take over by mistake.
    ASSERT_EQ(original->apply(op_of(R"({"t":"edge_add","edge":{"id":"skip","from":"a","to":"b","from_port":"err"}})")),
              kApplied);
    Draft copy = *original;
    Draft moved = std::move(*original);
    original.reset();
    // Both questions need the edges of the draft itself: c to a closes a cycle over the edges from
    // a to b and b to c, and e9 repeats e2, from b to c on port "out".
    for (Draft* d : {&copy, &moved}) {
        EXPECT_EQ(d->apply(op_of(R"({"t":"edge_add","edge":{"id":"back","from":"c","to":"a"}})")),
                  ApplyOutcome::conflict("the connection would make a cycle"));
        EXPECT_EQ(d->apply(op_of(R"({"t":"edge_add","edge":{"id":"e9","from":"b","to":"c"}})")),
                  ApplyOutcome::conflict("the nodes are already connected"));
    }
}

// The index of each node's edges is kept as edges are added, moved to
// other ends and removed: every edit gives what it gives on a copy of the
// draft, which builds its index afresh.
TEST(MergeRules, TheEdgeIndexFollowsEveryEdit) {
    // Accepted, refused and pointless edits are mixed, since a refused one must leave the index
    // alone. The first adds e3 from a to c; sending e3 again from x is refused because x is in
    // another flow. Deleting a takes e1 and e3 with it, so the later edge_del of e3 finds no
    // target. Deleting the flow main takes b and c and with them e2, the last edge.
    const char* const edits[] = {
        R"({"t":"edge_add","edge":{"id":"e3","from":"a","to":"c","from_port":"err"}})",
        R"({"t":"edge_add","edge":{"id":"e3","from":"x","to":"c"}})",
        R"({"t":"edge_add","edge":{"id":"e4","from":"loose","to":"b"}})",
        R"({"t":"edge_add","edge":{"id":"e4","from":"loose","to":"a"}})",
        R"({"t":"edge_add","edge":{"id":"self","from":"b","to":"b"}})",
        R"({"t":"node_del","id":"a"})",
        R"({"t":"edge_add","edge":{"id":"e5","from":"x","to":"loose"}})",
        R"({"t":"edge_add","edge":{"id":"e6","from":"x","to":"loose","from_port":"err"}})",
        R"({"t":"edge_add","edge":{"id":"e7","from":"c","to":"loose"}})",
        R"({"t":"node_del","id":"loose"})",
        R"({"t":"edge_del","id":"e3"})",
        R"({"t":"node_del","id":"missing"})",
        R"({"t":"flow_del","id":"main"})",
        R"({"t":"node_del","id":"x"})",
    };
    Draft d = base_draft();
    (void)d.edges_from("a");  // built before the first edit
    for (const char* edit : edits) {
        SCOPED_TRACE(edit);
        // Copied anew before each edit, because a copy starts without an index and has to build it
        // from the edges as they are at that moment.
        Draft fresh = d;
        const ApplyOutcome kept = d.apply(op_of(edit));
        // A stale entry in the kept index could turn up here as a false cycle or a false parallel
        // edge that the fresh draft does not report.
        EXPECT_EQ(kept, fresh.apply(op_of(edit)));
        EXPECT_EQ(d.edges, fresh.edges);
        EXPECT_EQ(d.nodes, fresh.nodes);
    }
    EXPECT_TRUE(d.edges.empty());
}

// The draft holds at most 16 MiB of nodes, edges and flows: an edit past it
// is refused, one that makes the draft lighter is always taken, and the
// weight kept as edits come is the weight counted afresh.
TEST(MergeRules, TheDraftIsBoundedByWhatItWeighs) {
    Draft d = base_draft();
    // 409600 bytes: small enough that a node carrying it passes the limit for a single edit, so
    // the refusal that ends the loop below comes from the bound on the whole draft.
    const std::string note(400 * 1024, 'n');
    const auto add = [&](int n) {
        return d.apply(op_of(R"({"t":"node_add","node":{"id":"n)" + std::to_string(n) +
                             R"(","type":"comment","flow":"main","note":")" + note + R"("}})"));
    };
    const ApplyOutcome full =
        ApplyOutcome::conflict("the shared draft is full: at most 16 MiB of nodes, edges and flows");
    // The cap of 100 only ends the loop should the bound never take hold.
    int added = 0;
    while (added < 100 && add(added) == kApplied) ++added;
    // Repeats the add that ended the loop, this time to check its outcome and not just that it
    // failed.
    EXPECT_EQ(add(added), full);
    // 16 MiB is 16777216 bytes. Forty notes take 16384000 and leave at most 393216, too little for
    // another 409600; the few bytes of ids and other fields do not change the count.
    EXPECT_EQ(added, 40);
    EXPECT_LE(d.weight(), kMaxDraftBytes);
    EXPECT_FALSE(d.nodes.contains("n" + std::to_string(added)));

    // A set is held to the bound like an add: a second note on n0 needs more than the room left.
    EXPECT_EQ(d.apply(op_of(R"({"t":"node_set","id":"n0","set":{"more":")" + note + R"("}})")), full);
    // The removals below are accepted in the full draft. This one and the deletion of n1 each free
    // a note of 400 KiB, which is what lets n1 be added again further down.
    EXPECT_EQ(d.apply(op_of(R"({"t":"node_set","id":"n0","unset":["note"]})")), kApplied);
    EXPECT_EQ(d.apply(op_of(R"({"t":"node_del","id":"n1"})")), kApplied);
    EXPECT_EQ(d.apply(op_of(R"({"t":"edge_del","id":"e1"})")), kApplied);
    EXPECT_EQ(d.apply(op_of(R"({"t":"flow_del","id":"f2"})")), kApplied);
    EXPECT_EQ(add(1), kApplied);
    // Sets that replace, add and drop fields, a name both set and unset, and
    // a name unset twice.
    EXPECT_EQ(d.apply(op_of(R"({"t":"node_set","id":"n2","set":{"note":"short","x":1},"unset":["flow","x","type2"]})")),
              kApplied);
    // The weight of the note must come off once. Taken off twice, the kept total would be 400 KiB
    // too low, which the recount at the end would reveal.
    EXPECT_EQ(d.apply(op_of(R"({"t":"node_set","id":"n3","unset":["note","note"]})")), kApplied);
    EXPECT_EQ(d.apply(op_of(R"({"t":"flow_set","id":"main","set":{"name":"Renamed","y":[1,2]}})")), kApplied);

    // Names and ids weigh as the file writes them, escaped: a draft of
    // control-character names is full at its written size too.
    Draft names = base_draft();
    const std::string name(80 * 1024, '\x01');
    int taken = 0;
    // The text before the name already ends in an opening quote, so substr(1) drops the one that
    // to_json_text puts in front. The cap of 400 lies above the 204 nodes that unescaped counting
    // would allow, so it does not hide such a mistake.
    while (taken < 400 && names.apply(op_of(R"({"t":"node_add","node":{"id":"c)" + std::to_string(taken) +
                                            R"(","type":"comment","flow":"main",")" +
                                            core::to_json_text(json(name)).substr(1) + R"(:1}})")) == kApplied)
        ++taken;
    // Written by the real writer, inside the object that write_draft_member expects to be in, to
    // compare the weight with actual file text.
    std::string written;
    core::JsonWriter w(written);
    w.begin_object();
    write_draft_member(w, names);
    w.end_object();
    // Guards the size check below, which would pass trivially if no node had been accepted.
    EXPECT_GT(taken, 0);
    // The slack of 4096 is for what the weight leaves out: the table names, next_order and the
    // "order" and "fields" members around each entity.
    EXPECT_LE(written.size(), kMaxDraftBytes + 4096);

    const std::size_t kept = d.weight();
    // The total is cleared here and the weight remembered in each entity right after. Both must
    // go: a recount that added up remembered weights could repeat an error made while they were
    // kept.
    d.weight_counted.bytes.reset();
    for (auto* t : {&d.nodes, &d.edges, &d.flows})
        for (auto& [id, entity] : *t) entity.weight.reset();
    EXPECT_EQ(d.weight(), kept);
}

}  // namespace
}  // namespace kelm::collab
