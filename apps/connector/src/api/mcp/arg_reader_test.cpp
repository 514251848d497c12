// Reading tool arguments: the order of members and of failures, the words
// of each kind, nulls, repeats, undeclared members and escaped strings, in
// the messages agents see.
#include "api/mcp/arg_reader.hpp"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "api/mcp/arg_readers.hpp"
#include "api/mcp/args_cases.hpp"
#include "api/mcp/args_catalogue.hpp"
#include "api/mcp/args_dead_letters.hpp"
#include "api/mcp/args_events.hpp"
#include "api/mcp/args_flow.hpp"
#include "api/mcp/args_printers.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/assurance_args.hpp"
#include "api/routes/pipeline_dead_letters.hpp"
#include "core/json_writer.hpp"

namespace kelm::api::mcp {
namespace {

// What reading gives, as text: the record written back, or the message.
using Reader = std::function<std::string(std::string_view, ArgEntries)>;

// Wrapping each `T` in a `std::function` of one signature lets a single table hold readers of
// unrelated argument types.
template <class T>
Reader reader_of() {
    return [](std::string_view tool, ArgEntries entries) {
        auto v = read_args<T>(tool, std::move(entries));
        // Both outcomes become one string, so a case needs a single comparison, and an unexpected
        // success shows the record in the failure output. Fields come out in declared order and an
        // empty optional is left out: `bulk_update_cases` given `action` then `filter` prints
        // `filter` first, and `list_cases` with two nulls prints `{}`.
        return v ? core::write_json_text(*v) : v.error().message;
    };
}

// The table is built on the first call and kept for the rest of the run, so handing out a
// reference is fine.
const std::map<std::string, Reader, std::less<>>& readers() {
    // The pairing of tool name and argument type is written by hand here, so a tool whose type
    // changes needs its entry changed too. Two names may share a type, as `traceability_jobs` and
    // `list_lots` do, since the name is also passed to the reader and ends up in the message.
    static const std::map<std::string, Reader, std::less<>> table = {
        {"get_status", reader_of<NoArgs>()},
        {"get_printer", reader_of<IdArgs>()},
        {"get_approval", reader_of<ApprovalIdArgs>()},
        {"reject_approval", reader_of<DecideApprovalArgs>()},
        {"list_cases", reader_of<ListCasesArgs>()},
        {"bulk_update_cases", reader_of<BulkCasesArgs>()},
        {"list_reconcile_reports", reader_of<ReportsArgs>()},
        {"get_trace", reader_of<TraceArgs>()},
        {"edit_dead_letter", reader_of<EditDeadLetterArgs>()},
        {"dead_letter_audit", reader_of<AuditArgs>()},
        {"replay_dead_letters", reader_of<BulkDeadLettersArgs>()},
        {"upsert_event_type", reader_of<UpsertEventTypeArgs>()},
        {"validate_event_record", reader_of<ValidateRecordArgs>()},
        {"upsert_lookup_entries", reader_of<UpsertLookupEntriesArgs>()},
        {"delete_lookup_entries", reader_of<DeleteLookupEntriesArgs>()},
        {"connect", reader_of<ConnectArgs>()},
        {"upsert_nodes", reader_of<UpsertNodesArgs>()},
        {"deploy_flow", reader_of<DeployFlowArgs>()},
        {"test_flow", reader_of<TestFlowArgs>()},
        {"read_docs", reader_of<DocsArgs>()},
        {"watch_debug", reader_of<WatchDebugArgs>()},
        {"upsert_printer", reader_of<UpsertPrinterArgs>()},
        {"run_printer_job", reader_of<RunJobArgs>()},
        {"printer_jobs", reader_of<JobsArgs>()},
        {"traceability_jobs", reader_of<TraceJobsArgs>()},
        {"list_lots", reader_of<TraceJobsArgs>()},
        {"report_scan", reader_of<ScanArgs>()},
        {"get_example", reader_of<GetExampleArgs>()},
        {"install_package", reader_of<InstallPackageArgs>()},
        {"get_version", reader_of<VersionArgs>()},
        {"diff_versions", reader_of<DiffVersionsArgs>()},
        {"upsert_app", reader_of<UpsertAppArgs>()},
        {"get_monthly_report", reader_of<MonthlyReportArgs>()},
        {"get_sla_health", reader_of<SlaHealthArgs>()},
    };
    return table;
}

// The sentence is spelled out again instead of calling `invalid_arguments`, so a change of wording
// there makes these tests fail. For `get_approval` and "missing field `id`" it gives "invalid
// arguments for `get_approval`: missing field `id`. See the tool's input schema."
std::string refused(std::string_view tool, std::string_view reason) {
    return "invalid arguments for `" + std::string(tool) + "`: " + std::string(reason) +
           ". See the tool's input schema.";
}

struct Case {
    // Serves twice: as the key into `readers()` and as the tool name the message must quote.
    const char* tool;
    const char* arguments;  // a JSON object
    // A `std::string`, not a literal pointer, because `refused` builds its text at run time and
    // the row has to own it.
    std::string want;       // the record written back, or the whole message
};

// An edge may be an object or an array. `["a","b"]` fills `from` and `to`, and a third element
// fills `from_port`. One element is too short and is answered with the full length of 3, while
// four are refused as too many. The remaining rows pin which word each failure uses: "invalid
// value" when the kind fits but the range does not, as with -1 for a usize, and "invalid type"
// when the kind itself is wrong, as with the string "42" for an i64.
TEST(ArgReader, CasesOfEveryFamily) {
    // Null depends on the field. For an optional it reads as absent, for a required id, string or
    // number it is a wrong type, and for a required raw JSON field such as `record` or `config` it
    // is a value that is kept. A list that may be left out, such as `chain`, still refuses null.
    // Numbers widen one way only: 10 is taken for an f64 and written back as 10.0, but 7.0 is no
    // i64. The large integers sit one past their limit: 9223372036854775808 is 2^63 and 4294967296
    // is 2^32.
    const Case cases[] = {
        // Shared types.
        {"get_status", R"({"x":1})", "{}"},
        {"get_approval", R"({"id":7,"extra":"x"})", R"({"id":7})"},
        {"get_approval", "{}", refused("get_approval", "missing field `id`")},
        {"get_approval", R"({"id":true})", refused("get_approval", "invalid type: boolean `true`, expected i64")},
        {"get_approval", R"({"id":"42"})", refused("get_approval", R"(invalid type: string "42", expected i64)")},
        {"get_approval", R"({"id":7.0})", refused("get_approval", "invalid type: floating point `7.0`, expected i64")},
        {"get_approval", R"({"id":9223372036854775808})",
         refused("get_approval", "invalid value: integer `9223372036854775808`, expected i64")},
        {"get_approval", R"({"id":null})", refused("get_approval", "invalid type: null, expected i64")},
        {"get_approval", R"({"id":"a\"b\\c\n\u0001"})",
         refused("get_approval", R"(invalid type: string "a\"b\\c\n\u{1}", expected i64)")},
        {"get_printer", R"({"id":5})", refused("get_printer", "invalid type: integer `5`, expected a string")},
        {"get_printer", R"({"id":""})", R"({"id":""})"},
        {"list_cases", R"({"min_amount":10})", R"({"min_amount":10.0})"},
        {"list_cases", R"({"min_amount":"10"})", refused("list_cases", R"(invalid type: string "10", expected f64)")},
        {"list_cases", R"({"status":null,"limit":null})", "{}"},
        {"list_cases", R"({"limit":-1})", refused("list_cases", "invalid value: integer `-1`, expected usize")},
        {"list_cases", R"({"status":["open"]})", refused("list_cases", "invalid type: sequence, expected a string")},
        // Members are visited in byte order of their names: `limit` before `status`.
        {"list_cases", R"({"status":5,"limit":-1})",
         refused("list_cases", "invalid value: integer `-1`, expected usize")},
        // A wrong type beats a missing member.
        {"reject_approval", R"({"comment":5})",
         refused("reject_approval", "invalid type: integer `5`, expected a string")},
        // Cases and reports.
        {"bulk_update_cases", R"({"ids":[],"filter":{"status":"all"},"action":"assign"})",
         R"({"ids":[],"filter":{"status":"all"},"action":"assign"})"},
        {"bulk_update_cases", R"({"ids":[1]})", refused("bulk_update_cases", "missing field `action`")},
        {"bulk_update_cases", R"({"action":null})",
         refused("bulk_update_cases", "invalid type: null, expected a string")},
        {"bulk_update_cases", R"({"action":"status","filter":{"min_age_days":3}})",
         R"({"filter":{"min_age_days":3.0},"action":"status"})"},
        {"bulk_update_cases", R"({"action":"status","filter":[]})",
         refused("bulk_update_cases", "invalid type: sequence, expected struct BulkCasesFilter")},
        {"list_reconcile_reports", R"({"offset":-1})",
         refused("list_reconcile_reports", "invalid value: integer `-1`, expected usize")},
        // Traces and dead letters.
        {"get_trace", R"({"invocation_id":-1})", refused("get_trace", "invalid value: integer `-1`, expected u64")},
        {"get_trace", R"({"invocation_id":"5"})", refused("get_trace", R"(invalid type: string "5", expected u64)")},
        {"edit_dead_letter", R"({"id":1,"value":null,"origin":{"a":1}})", R"({"id":1,"origin":{"a":1}})"},
        {"dead_letter_audit", "{}", "{}"},
        {"replay_dead_letters", R"({"confirm_all":true,"actor":"mallory"})", R"({"confirm_all":true})"},
        {"replay_dead_letters", R"({"limit":-1})",
         refused("replay_dead_letters", "invalid value: integer `-1`, expected usize")},
        {"replay_dead_letters", R"({"wait_ms":-1})",
         refused("replay_dead_letters", "invalid value: integer `-1`, expected u64")},
        {"replay_dead_letters", R"({"confirm_all":"yes"})",
         refused("replay_dead_letters", R"(invalid type: string "yes", expected a boolean)")},
        {"replay_dead_letters", R"({"ids":"1"})",
         refused("replay_dead_letters", R"(invalid type: string "1", expected a sequence)")},
        {"replay_dead_letters", R"({"ids":[1,2.5]})",
         refused("replay_dead_letters", "invalid type: floating point `2.5`, expected i64")},
        {"replay_dead_letters", R"({"source":4})",
         refused("replay_dead_letters", "invalid type: integer `4`, expected a string")},
        // Events and lookups.
        {"upsert_event_type", R"({"name":"a.b","description":"d","owner":"o","schema":{},"version":-1})",
         refused("upsert_event_type", "invalid value: integer `-1`, expected u32")},
        {"upsert_event_type", R"({"name":"a.b","description":"d","owner":"o","schema":{},"version":4294967296})",
         refused("upsert_event_type", "invalid value: integer `4294967296`, expected u32")},
        {"upsert_event_type", R"({"name":"a.b","description":"d","owner":"o"})",
         refused("upsert_event_type", "missing field `schema`")},
        {"upsert_event_type", R"({"name":"a.b","owner":"o","schema":{}})",
         refused("upsert_event_type", "missing field `description`")},
        {"validate_event_record", R"({"name":"x","record":null})", R"({"name":"x","record":null})"},
        {"validate_event_record", R"({"name":"x"})", refused("validate_event_record", "missing field `record`")},
        {"upsert_lookup_entries", R"({"table":"t","entries":[{"key":"A"}]})",
         R"({"table":"t","entries":[{"key":"A","values":{}}]})"},
        {"upsert_lookup_entries", R"({"table":"t","entries":[{"values":{"c":1}}]})",
         refused("upsert_lookup_entries", "missing field `key`")},
        {"upsert_lookup_entries", R"({"table":"t","entries":[{"key":"A","values":null}]})",
         refused("upsert_lookup_entries", "invalid type: null, expected a map")},
        {"delete_lookup_entries", R"({"table":"t","keys":[1]})",
         refused("delete_lookup_entries", "invalid type: integer `1`, expected a string")},
        // Flow and draft.
        {"connect", "{}", R"({"chain":[],"edges":[]})"},
        {"connect", R"({"edges":[{"from":"a","to":"b"}]})", R"({"chain":[],"edges":[{"from":"a","to":"b"}]})"},
        {"connect", R"({"edges":[["a","b"],["c","d","error"]]})",
         R"({"chain":[],"edges":[{"from":"a","to":"b"},{"from":"c","to":"d","from_port":"error"}]})"},
        {"connect", R"({"edges":[{"from":"a"}]})", refused("connect", "missing field `to`")},
        {"connect", R"({"edges":[["a"]]})",
         refused("connect", "invalid length 1, expected struct EdgeArg with 3 elements")},
        {"connect", R"({"edges":[["a","b","c","d"]]})",
         refused("connect", "invalid length 4, expected fewer elements in array")},
        {"connect", R"({"chain":null})", refused("connect", "invalid type: null, expected a sequence")},
        {"upsert_nodes", R"({"nodes":{}})", refused("upsert_nodes", "invalid type: map, expected a sequence")},
        {"upsert_nodes", R"({"nodes":[]})", R"({"nodes":[]})"},
        {"deploy_flow", R"({"flow":{}})", refused("deploy_flow", "missing field `if_version`")},
        {"deploy_flow", R"({"flow":{},"if_version":-1})",
         refused("deploy_flow", "invalid value: integer `-1`, expected u64")},
        {"deploy_flow", R"({"flow":null,"if_version":3})", R"({"flow":null,"if_version":3})"},
        {"test_flow", R"({"flow":{},"record":{}})", refused("test_flow", "missing field `source_node`")},
        {"read_docs", "{}", "{}"},
        {"watch_debug", R"({"seconds":0,"max_events":1000})", R"({"seconds":0,"max_events":1000})"},
        // Printers and line assurance.
        {"upsert_printer", R"({"id":"p1","config":null})", R"({"id":"p1","config":null})"},
        {"upsert_printer", R"({"id":"p1"})", refused("upsert_printer", "missing field `config`")},
        {"run_printer_job", R"({"id":"p1","fields":null})",
         refused("run_printer_job", "invalid type: null, expected a map")},
        {"run_printer_job", R"({"id":"p1","fields":{"LOT":42}})",
         refused("run_printer_job", "invalid type: integer `42`, expected a string")},
        {"run_printer_job", R"({"id":"p1"})", R"({"id":"p1","fields":{}})"},
        {"printer_jobs", R"({"invocation":-1})", refused("printer_jobs", "invalid value: integer `-1`, expected u64")},
        {"traceability_jobs", R"({"limit":-1})",
         refused("traceability_jobs", "invalid value: integer `-1`, expected usize")},
        {"list_lots", R"({"before":"x"})", refused("list_lots", R"(invalid type: string "x", expected i64)")},
        {"report_scan", "{}", refused("report_scan", "missing field `code`")},
        {"report_scan", R"({"code":"  "})", R"({"code":"  "})"},
        // Catalogue, versions, apps, monitoring.
        {"get_example", R"({"id":"e","values":"x"})",
         refused("get_example", R"(invalid type: string "x", expected a map)")},
        {"install_package", R"({"name":"a","upgrade":null})", R"({"name":"a"})"},
        {"install_package", "{}", refused("install_package", "missing field `name`")},
        {"get_version", R"({"number":null})", refused("get_version", "invalid type: null, expected u64")},
        {"diff_versions", R"({"from":1,"to":-1})",
         refused("diff_versions", "invalid value: integer `-1`, expected u64")},
        {"upsert_app", R"({"app":{"title":"x"}})", R"({"app":{"title":"x"}})"},
        {"get_monthly_report", R"({"format":5})",
         refused("get_monthly_report", "invalid type: integer `5`, expected a string")},
        {"get_sla_health", R"({"range":""})", R"({"range":""})"},
    };
    // `EXPECT_EQ` lets the loop go on after a mismatch, so one run shows every wrong row.
    for (const auto& c : cases) {
        // `at` throws for a tool with no entry in `readers()`, and that ends the whole test, not
        // just the row.
        const auto& read = readers().at(c.tool);
        // Parsing into `nlohmann::json` keeps each name once and already orders the names, so a
        // row cannot show a repeated member or the order in which members were written. Tests of
        // those build `ArgEntries` by hand. The tool and its arguments are printed on failure
        // because rows have no names.
        EXPECT_EQ(read(c.tool, entries_of(nlohmann::json::parse(c.arguments))), c.want) << c.tool << " " << c.arguments;
    }
}

// Repeats exist only in the entry list, never in a parsed object, so this test goes through the
// `ArgEntries` form of the readers.
TEST(ArgReader, RepeatedMembersAreRefusedWhateverTheirOrder) {
    // The two `limit` entries are kept apart by `lot` on purpose. After sorting the list is limit
    // 5, limit 7, lot L1, so the repeat follows its first occurrence directly and is refused,
    // although both values are good on their own.
    const ArgEntries twice = {{"limit", 5}, {"lot", "L1"}, {"limit", 7}};
    // Both tools go through the same reader, so this also checks that the message names the tool
    // that was called and not the type that was read.
    for (const char* tool : {"traceability_jobs", "list_lots"}) {
        // `twice` is const and the reader takes its entries by value, so each round works on a
        // fresh copy.
        auto r = read_trace_jobs_args(tool, twice);
        // An `ASSERT`, because the next line asks for the error, which exists only if the reading
        // failed.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, refused(tool, "duplicate field `limit`"));
    }
    // Sorting is stable, so an early bad value is met before its repeat.
    auto bad_first = read_args<JobsArgs>("printer_jobs", ArgEntries{{"limit", -1}, {"limit", 2}});
    ASSERT_FALSE(bad_first);
    // Were the two entries swapped by the sort, 2 would be read first and -1 would then be met as
    // the repeat, giving "duplicate field `limit`" in place of this message.
    EXPECT_EQ(bad_first.error().message, refused("printer_jobs", "invalid value: integer `-1`, expected usize"));
}

// Escaping belongs to the tool readers: the same type read as a plain record
// (as configuration and stored documents are) quotes the found text raw.
TEST(ArgReader, OnlyToolReadersEscapeFoundStrings) {
    // In the raw literal the backslashes belong to the JSON text. Once parsed, the id is five
    // characters: a, a quote, b, a newline, c.
    const auto arguments = nlohmann::json::parse(R"({"id":"a\"b\nc"})");
    auto tool = read_args<ApprovalIdArgs>("get_approval", arguments);
    ASSERT_FALSE(tool);
    // The expected text is a raw literal again, so `\"` and `\n` are two characters each, as the
    // agent sees them.
    EXPECT_EQ(tool.error().message, refused("get_approval", R"(invalid type: string "a\"b\nc", expected i64)"));
    // Reading the plain record after the tool call also shows that escaping ended with it:
    // `EscapeFoundStrings` is a local object of `read_args`, so its effect must not outlast that
    // call.
    auto plain = core::read_json_value<ApprovalIdArgs>(arguments);
    ASSERT_FALSE(plain);
    // This is an ordinary literal, so here the message holds a bare quote and a real line break.
    EXPECT_EQ(plain.error().message, "invalid type: string \"a\"b\nc\", expected i64");
}

TEST(ArgReader, AbsentArgumentsReadAsTheEmptyObject) {
    auto cases = read_args<ListCasesArgs>("list_cases", nlohmann::json());
    ASSERT_TRUE(cases);
    EXPECT_EQ(core::write_json_text(*cases), "{}");
    // Reading as an empty object does not excuse a required member, so the failure is the missing
    // `id` and not a complaint about null.
    auto approval = read_args<ApprovalIdArgs>("get_approval", nlohmann::json());
    ASSERT_FALSE(approval);
    EXPECT_EQ(approval.error().message, refused("get_approval", "missing field `id`"));
    // An array is neither object nor null, so it takes the other branch of `read_args`, where the
    // value is read as it stands. `NoArgs` needs no member and still refuses it, and the message
    // names the record type because no single field is at fault.
    auto listed = read_args<NoArgs>("get_status", nlohmann::json::array());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, refused("get_status", "invalid type: sequence, expected struct NoArgs"));
}

// The three states must survive reading because the field descriptions give each its own meaning:
// omit to keep a link, null to clear it, a number to set it.
TEST(ArgReader, LinkCaseTellsAbsentNullAndValueApart) {
    auto read = [](const char* text) { return read_args<LinkCaseArgs>("link_case", nlohmann::json::parse(text)); };
    // Leaving both links out must give `absent` and not null, or a call that only names the case
    // would ask to clear its links.
    auto keep = read(R"({"id":7})");
    ASSERT_TRUE(keep);
    EXPECT_TRUE(keep->dead_letter_id.absent());
    EXPECT_TRUE(keep->trace_id.absent());
    // Only one link is null here, so the test also shows that clearing one leaves the other
    // absent.
    auto clear = read(R"({"id":7,"dead_letter_id":null})");
    ASSERT_TRUE(clear);
    EXPECT_TRUE(clear->dead_letter_id.is_null());
    EXPECT_TRUE(clear->trace_id.absent());
    // Zero and a negative number are chosen because they are easily mistaken for "nothing".
    // Reading takes them as ordinary values and makes no range check on ids.
    auto set = read(R"({"id":7,"trace_id":0,"dead_letter_id":-3})");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->trace_id, core::ThreeState<std::int64_t>::of(0));
    EXPECT_EQ(set->dead_letter_id, core::ThreeState<std::int64_t>::of(-3));
    // A third state does not loosen the type: a fraction, a numeric string and a list are still
    // refused, not turned into null or absent.
    for (const char* bad : {R"({"id":7,"trace_id":2.5})", R"({"id":7,"trace_id":"4"})", R"({"id":7,"trace_id":[]})"})
        EXPECT_FALSE(read(bad)) << bad;
    auto fraction = read(R"({"id":7,"trace_id":2.5})");
    // The message asks for an i64, the type inside the `ThreeState`, so the wrapper does not show
    // in what the agent reads.
    EXPECT_EQ(fraction.error().message, refused("link_case", "invalid type: floating point `2.5`, expected i64"));
}

// The helper copies by hand, one line for each member, so a forgotten line would drop an agent's
// filter without any error. The input therefore sets each member that the helper copies, with a
// distinct text for most strings so that two swapped members would show.
TEST(ArgReader, BulkRequestCopiesEveryMemberUnchanged) {
    using Body = routes::BulkBody;
    // Several values look like ones a copy might tidy up: an empty id list, a source of one blank,
    // a limit of 2000, a wait of 0 and a `confirm_all` of false. They have to arrive as they were
    // sent, leaving any judgement to the dead-letter API.
    auto args = read_bulk_dead_letters_args(
        "replay_dead_letters",
        entries_of(nlohmann::json::parse(R"({"ids":[],"status":"all","source":" ","node":"n","q":"x","since":"s",
            "until":"u","limit":2000,"to":"node","to_node":"t","wait_ms":0,"reason":"r","confirm_all":false})")));
    // Streaming the message shows the reason if the input itself stops being readable, for
    // instance after a member changes its type.
    ASSERT_TRUE(args) << args.error().message;
    const Body b = bulk_dead_letter_request<Body>(*args);
    // An optional without a value never equals a vector, so this checks that the list is present
    // and empty, not that it is missing.
    EXPECT_EQ(b.ids, std::vector<std::int64_t>{});
    EXPECT_EQ(b.status, "all");
    EXPECT_EQ(b.source, " ");
    EXPECT_EQ(b.node, "n");
    EXPECT_EQ(b.q, "x");
    EXPECT_EQ(b.since, "s");
    EXPECT_EQ(b.until, "u");
    // `limit` is the one member that changes type on the way: it is a `Count` in the arguments and
    // a plain number in the body.
    EXPECT_EQ(b.limit, 2000u);
    EXPECT_EQ(b.to, "node");
    EXPECT_EQ(b.to_node, "t");
    // As with `ids`, comparing with 0 fails for an absent value, so a given zero is told apart
    // from no wait at all.
    EXPECT_EQ(b.wait_ms, 0u);
    EXPECT_EQ(b.reason, "r");
    EXPECT_EQ(b.confirm_all, false);
    // Starts from arguments with nothing set, to show that the copy adds no defaults.
    const Body none = bulk_dead_letter_request<Body>(BulkDeadLettersArgs{});
    // Each operand tests whether the optional holds something, not what it holds, so a
    // `confirm_all` filled in as false would be overlooked here. That case is caught only if the
    // member is compared by value.
    EXPECT_FALSE(none.ids || none.status || none.limit || none.wait_ms || none.confirm_all);
}

}  // namespace
}  // namespace kelm::api::mcp
