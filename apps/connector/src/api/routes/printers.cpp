/*
 * Answers the HTTP calls under `/api/printers`: listing, single lookup, job log, saving, removal,
 * bulk import, status and print jobs. Each service fetches the shared registry first and turns its
 * absence into a 503 reply, so the work below that point can rely on it. Changes go through the
 * `edit` call of the run-time printer set with two callbacks: the first alters a working copy and
 * may refuse, the second swaps workers in or out of the registry. Status and job calls are
 * coroutines run on a strand over the registry's worker executor, and the mount function at the
 * end binds everything to paths.
 */
#include "api/routes/printers.hpp"

#include <algorithm>
#include <exception>
#include <expected>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/json_text_reader.hpp"
#include "core/record_read.hpp"
#include "core/text.hpp"
#include "core/yaml_record.hpp"
#include "printer/joblog/job_log_json.hpp"
#include "printer/link/printer_error.hpp"
#include "printer/printer_checks.hpp"
#include "printer/registry/printer_json.hpp"

namespace kelm::core {
// Explicit instantiation emits the reader for this body type in this unit. It has to stand in the
// namespace that holds the template, which is why `kelm::core` is opened here.
template Result<api::routes::PrintJobBody> read_value<api::routes::PrintJobBody>(ValueSource&, NullPolicy);
}

namespace kelm::api::routes {

namespace asio = boost::asio;
using nlohmann::json;
using printer::PrinterConfig;
using printer::PrinterEntryRef;
using printer::PrinterOrigin;
using printer::PrinterRegistry;
using printer::RuntimePrinters;

namespace {

// The error side is a finished 503 reply, so a caller passes it on unchanged. Callers keep the
// returned shared pointer for the whole request, as the references they take from it live no
// longer than the registry.
std::expected<std::shared_ptr<PrinterRegistry>, ApiReply> running_registry() {
    auto registry = printer::printer_registry();
    if (!registry) return std::unexpected(api_error(503, registry.error().message));
    return std::move(*registry);
}

ApiReply no_printer(std::string_view id) {
    return api_error(404, fmt::format("no printer '{}'", id));
}

// For an edit that failed without its callback having flagged a cause of its own. Callers test
// their flag first, otherwise a refused driver or an unknown id would be reported as a 500.
ApiReply not_saved(const Error& error) {
    return api_error(500, fmt::format("could not save printers: {}", error.chain()));
}

// Stores `config` in a working copy of the run-time set: a definition equal
// to the configured one drops the entry, so the printer falls back to the
// file's definition. The origin the printer then has.
PrinterOrigin apply_runtime_rule(const PrinterRegistry& registry, RuntimePrinters& set, const PrinterConfig& config) {
    const auto& configured = registry.configured();
    // The whole definition is compared, not only the id. Say the file defines p1: saving an
    // identical p1 erases the run-time entry and yields `config`, while saving p1 with one field
    // changed stores it and yields `runtime`. Erasing also clears an earlier removal mark, so a
    // removed printer comes back this way.
    if (auto it = configured.find(config.id); it != configured.end() && it->second == config) {
        set.erase(config.id);
    } else {
        set.insert_or_assign(config.id, config);
    }
    // The origin is read from the set after the change. An entry may hold an empty optional, which
    // is the removal mark, so presence of the key alone does not make a printer a run-time one.
    auto stored = set.find(config.id);
    return stored != set.end() && stored->second ? PrinterOrigin::runtime : PrinterOrigin::config;
}

json printer_view(const PrinterRegistry& registry, const std::string& id) {
    auto entry = registry.lookup(id);
    // Looked up afresh, so the view shows what the registry holds now, and null if the id is not
    // there.
    if (!entry) return json(nullptr);
    return printer::serialize_printer_config(printer::printer_snapshot(**entry));
}

}  // namespace

ApiReply printer_error_reply(std::string_view id, const printer::PrinterError& error) {
    // Status code and status word both come from the error kind, so the two cannot disagree.
    return ApiReply{printer::link::http_status(error.kind),
                    json{{"ok", false},
                         {"printer", std::string(id)},
                         {"status", std::string(printer::link::status_word(error.kind))},
                         {"error", error.message}}};
}

ApiReply printers_list() {
    auto registry = running_registry();
    if (!registry) return std::move(registry.error());
    json printers = json::array();
    for (const auto& snapshot : (*registry)->snapshots())
        printers.push_back(printer::serialize_printer_config(snapshot));
    return ApiReply{200, json{{"printers", std::move(printers)}}};
}

ApiReply printers_lines() {
    auto registry = running_registry();
    if (!registry) return std::move(registry.error());
    // Snapshots come in id order, so each line's ids stay in order.
    std::map<std::string, std::vector<std::string>> lines;
    // Printers without a line are left out. With p1 and p3 on line A, p2 on none and p4 on B, the
    // reply holds A with p1, p3 and B with p4; the map puts the lines in name order.
    for (const auto& snapshot : (*registry)->snapshots())
        if (snapshot.config.line) lines[*snapshot.config.line].push_back(snapshot.config.id);
    json out = json::array();
    for (auto& [line, ids] : lines) out.push_back(json{{"line", line}, {"printers", std::move(ids)}});
    return ApiReply{200, json{{"lines", std::move(out)}}};
}

ApiReply printers_get(const std::string& id) {
    auto registry = running_registry();
    if (!registry) return std::move(registry.error());
    auto entry = (*registry)->lookup(id);
    if (!entry) return no_printer(id);
    return ApiReply{200, printer::serialize_printer_config(printer::printer_snapshot(**entry))};
}

ApiReply printers_jobs(const PrinterJobsQuery& query) {
    auto registry = running_registry();
    if (!registry) return std::move(registry.error());
    const auto& job_log = (*registry)->job_log();
    // A registry without a job log answers an empty list with 200, so a caller cannot tell it from
    // a log without matches.
    if (!job_log) return ApiReply{200, json{{"jobs", json::array()}}};
    printer::JobLogQuery filter;
    // The printer filter is not checked against the registry: an unknown id goes to the query like
    // any other and gives no 404.
    filter.printer_id = query.printer;
    if (query.invocation) {
        // Invocation ids are stored as signed integers; one beyond that
        // range matches nothing.
        if (*query.invocation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return ApiReply{200, json{{"jobs", json::array()}}};
        filter.invocation_id = static_cast<std::int64_t>(*query.invocation);
    }
    filter.before_id = query.before;
    // Clamped while still unsigned, so the cast to a signed value below cannot turn a huge limit
    // negative. A limit of 0 becomes 1, and one above `kMaxJobRows` becomes `kMaxJobRows`.
    const auto limit = std::clamp<std::uint64_t>(query.limit.value_or(kDefaultJobRows), 1, kMaxJobRows);
    auto jobs = job_log->query(filter, false, static_cast<std::int64_t>(limit));
    if (!jobs) return api_error(500, jobs.error().chain());
    return ApiReply{200, json{{"jobs", printer::print_jobs_to_json(*jobs)}}};
}

ApiReply printers_upsert(const std::string& id, json body) {
    auto registry = running_registry();
    if (!registry) return std::move(registry.error());
    // Settles the id before the definition is parsed, since the worker is later registered under
    // the path id while the run-time set is keyed by `config.id`. On a PUT to p1, a body id of
    // "p2" is refused, and a missing id or a number such as 7 is replaced by "p1". A body that is
    // no object is left for the parser to judge.
    if (body.is_object()) {
        auto given = body.find("id");
        if (given != body.end() && given->is_string() && given->get<std::string>() != id)
            return api_error(
                400, fmt::format("body id '{}' does not match the path id '{}'", given->get<std::string>(), id));
        if (given == body.end() || !given->is_string()) body["id"] = id;
    }
    auto config = PrinterConfig::from_json_value(body);
    if (!config) return api_error(400, fmt::format("invalid printer config: {}", config.error().chain()));
    if (auto checked = printer::validate_printer_config(*config); !checked)
        return api_error(400, checked.error().message);

    auto& reg = **registry;
    // The worker starts before the file is saved: a definition whose driver
    // cannot be built is refused with nothing stored, so a restart does not
    // lose the printer it would have replaced.
    std::optional<Error> start_failed;
    // Carries the started worker from the first callback to the second. Both callbacks capture
    // locals by reference, so they must have run by the time `edit` returns.
    PrinterEntryRef entry;
    auto edited = reg.runtime()->edit(
        [&](RuntimePrinters& set) -> Result<void> {
            const auto origin = apply_runtime_rule(reg, set, *config);
            auto started = reg.start_worker(*config, origin);
            if (!started) {
                // Copied before the error is moved into the result. The copy is what later tells a
                // refused start, answered with 400, from a failed save, answered with 500.
                start_failed = started.error();
                return fail(std::move(started.error()));
            }
            entry = std::move(*started);
            return {};
        },
        [&] { reg.put(id, entry); });
    if (!edited) return start_failed ? api_error(400, start_failed->message) : not_saved(edited.error());
    return ApiReply{200, json{{"ok", true}, {"printer", printer_view(reg, id)}}};
}

ApiReply printers_remove(const std::string& id) {
    auto registry = running_registry();
    if (!registry) return std::move(registry.error());
    auto& reg = **registry;
    // Set inside the callback because `edit` reports only an error; the flag turns that error into
    // a 404 instead of a 500.
    bool missing = false;
    auto edited = reg.runtime()->edit(
        [&](RuntimePrinters& set) -> Result<void> {
            // The registry is asked, not the run-time set, because a printer that comes only from
            // the file has no entry in the set.
            if (!reg.lookup(id)) {
                missing = true;
                return fail("no printer");
            }
            // A configured printer stays removed across restarts only with
            // a removal mark; an API-only one simply goes.
            if (reg.configured().contains(id)) {
                // Erasing would not do here: without an entry the file's definition applies again.
                // Putting the mark also replaces a run-time definition that overrode the file's.
                set.insert_or_assign(id, std::nullopt);
            } else {
                set.erase(id);
            }
            return {};
        },
        [&] { reg.remove(id); });
    if (!edited) return missing ? no_printer(id) : not_saved(edited.error());
    return ApiReply{200, json{{"ok", true}, {"id", id}}};
}

// The id is taken by value because the coroutine runs after the route handler has returned; a
// reference would dangle at the first use. The same holds for the job call below.
asio::awaitable<ApiReply> printers_status(std::string id) {
    auto registry = running_registry();
    if (!registry) co_return std::move(registry.error());
    auto status = co_await (*registry)->request(id);
    if (!status) co_return printer_error_reply(id, status.error());
    co_return ApiReply{200, json{{"ok", true}, {"printer", id}, {"status", std::move(*status)}}};
}

asio::awaitable<ApiReply> printers_run_job(std::string id, PrintJobBody job) {
    auto registry = running_registry();
    if (!registry) co_return std::move(registry.error());
    printer::JobRequest request{std::move(job.message), std::move(job.counter), std::move(job.fields)};
    printer::JobContext context;
    // Marks the job as one that came in through this API.
    context.source = "api";
    auto report = co_await (*registry)->submit(id, std::move(request), std::move(context));
    if (!report) co_return printer_error_reply(id, report.error());
    // `log_id` is sent as null when the report has none, so the key is present in every successful
    // reply.
    json result{
        {"printer_id", report->printer_id},     {"steps", report->steps},
        {"duration_ms", report->duration_ms},   {"log_id", report->log_id ? json(*report->log_id) : json(nullptr)},
        {"confirmation", report->confirmation}, {"verify", report->verify}};
    co_return ApiReply{200, json{{"ok", true}, {"result", std::move(result)}}};
}

// Sorts definitions into new, changed and faulty without altering anything. With p1 registered,
// the list p1, p2, p1 gives update p1, create p2 and one error for the second p1; the first p1
// keeps its place in the plan.
ImportPlan plan_printer_import(const PrinterRegistry& registry, const std::vector<PrinterConfig>& definitions) {
    ImportPlan plan;
    std::set<std::string, std::less<>> seen;
    for (const auto& config : definitions) {
        // The id counts as seen even if its definition then fails the check, so a repeat of a
        // faulty printer is reported as a duplicate.
        if (!seen.insert(config.id).second) {
            plan.errors.push_back({config.id, fmt::format("printer '{}' is listed more than once", config.id)});
            continue;
        }
        if (auto checked = registry.check_definition(config); !checked) {
            plan.errors.push_back({config.id, checked.error().message});
            continue;
        }
        (registry.lookup(config.id) ? plan.update : plan.create).push_back(config.id);
    }
    return plan;
}

json import_plan_json(const ImportPlan& plan) {
    json errors = json::array();
    for (const auto& problem : plan.errors) {
        json item{{"message", problem.message}};
        // The key is left out, not set to null, for an entry whose id could not be read.
        if (problem.id) item["id"] = *problem.id;
        errors.push_back(std::move(item));
    }
    return json{{"create", plan.create}, {"update", plan.update}, {"errors", std::move(errors)}};
}

namespace {

bool json_content_type(std::optional<std::string_view> content_type) {
    // No content type means the body is read as YAML.
    if (!content_type) return false;
    const bool visible =
        std::ranges::all_of(*content_type, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
    // A case-insensitive substring test, so `application/json; charset=utf-8` and `text/JSON` both
    // count. A header with control or non-ASCII bytes does not, and falls to YAML.
    return visible && core::ascii_lower(*content_type).find("json") != std::string::npos;
}

std::expected<json, ApiReply> read_import_tree(std::optional<std::string_view> content_type, std::string_view body) {
    if (json_content_type(content_type)) {
        auto tree = core::parse_json_text(body);
        if (!tree) return std::unexpected(api_error(400, fmt::format("invalid JSON: {}", tree.error().message)));
        return std::move(*tree);
    }
    // Opening the text and reading the tree can each fail, and both give the same kind of 400. The
    // result is a JSON tree as in the branch above, so the import does not care which format came
    // in.
    auto source = core::open_yaml_text(body);
    if (!source) return std::unexpected(api_error(400, fmt::format("invalid YAML: {}", source.error().message)));
    auto tree = (*source)->read_json();
    if (!tree) return std::unexpected(api_error(400, fmt::format("invalid YAML: {}", tree.error().message)));
    return std::move(*tree);
}

}  // namespace

ApiReply printers_import(std::optional<std::string_view> content_type, bool dry_run, std::string_view body) {
    auto registry = running_registry();
    if (!registry) return std::move(registry.error());
    auto& reg = **registry;
    // Checked ahead of both parsers, as ids and messages drawn from the body go back out in JSON
    // replies.
    if (!core::is_valid_utf8(body)) return api_error(400, "body is not UTF-8 text");
    auto tree = read_import_tree(content_type, body);
    if (!tree) return std::move(tree.error());

    // Points into `tree`, which therefore has to stay alive and unmoved until the loop over the
    // entries is done.
    const json* list = nullptr;
    if (tree->is_array()) {
        list = &*tree;
    } else if (tree->is_object()) {
        if (auto it = tree->find("printers"); it != tree->end() && it->is_array()) list = &*it;
    }
    if (list == nullptr) return api_error(400, "expected a `printers:` list or a bare list of printers");
    if (list->empty()) return api_error(400, "the printer list is empty");

    std::vector<PrinterConfig> definitions;
    std::vector<ImportProblem> unreadable;
    // A bad entry does not end the loop, so one reply can name every unreadable printer.
    for (const auto& entry : *list) {
        auto config = PrinterConfig::from_json_value(entry);
        if (config) {
            definitions.push_back(std::move(*config));
            continue;
        }
        // The id is added only when the entry is an object with a string id; it helps the caller
        // find the entry even though the rest could not be read.
        ImportProblem problem{std::nullopt, fmt::format("invalid printer config: {}", config.error().chain())};
        if (entry.is_object())
            if (auto id = entry.find("id"); id != entry.end() && id->is_string()) problem.id = id->get<std::string>();
        unreadable.push_back(std::move(problem));
    }

    // Only the readable definitions are planned. An unreadable entry takes no part in the
    // duplicate check.
    auto plan = plan_printer_import(reg, definitions);
    if (dry_run || !unreadable.empty()) {
        // Unreadable entries go ahead of the errors the plan found. A dry run then answers 200
        // even with errors listed, and carries no `ok` key.
        plan.errors.insert(plan.errors.begin(), unreadable.begin(), unreadable.end());
        if (dry_run) return ApiReply{200, import_plan_json(plan)};
    }
    // One problem refuses the whole import: with nine good printers and one bad, none is stored.
    if (!plan.errors.empty()) {
        auto out = import_plan_json(plan);
        out["ok"] = false;
        return ApiReply{422, std::move(out)};
    }

    // Every worker starts before the file is saved and nothing is swapped
    // in before the save succeeds: a failure leaves all as it was.
    std::optional<Error> start_failed;
    // Holds the new workers until the save is through. If the save fails, the list goes out of
    // scope with the function and none of them reaches the registry.
    std::vector<std::pair<std::string, PrinterEntryRef>> started;
    auto edited = reg.runtime()->edit(
        [&](RuntimePrinters& set) -> Result<void> {
            // Ids are unique by now, as a duplicate would have ended in the 422 above, so no
            // definition overwrites another from the same list.
            for (const auto& config : definitions) {
                const auto origin = apply_runtime_rule(reg, set, config);
                auto entry = reg.start_worker(config, origin);
                if (!entry) {
                    start_failed = entry.error();
                    // Gives up the workers already started: if the third printer fails, the first
                    // two are dropped here as well.
                    started.clear();
                    return fail(std::move(entry.error()));
                }
                started.emplace_back(config.id, std::move(*entry));
            }
            return {};
        },
        [&] {
            for (auto& [id, entry] : started) reg.put(id, std::move(entry));
        });
    if (!edited) return start_failed ? api_error(400, start_failed->message) : not_saved(edited.error());
    // The plan dates from before the swap, so a new printer still shows under `create`. Planned
    // again now, it would count as an update.
    auto out = import_plan_json(plan);
    out["ok"] = true;
    return ApiReply{200, std::move(out)};
}

std::expected<asio::any_io_executor, ApiReply> printer_call_executor() {
    auto registry = running_registry();
    if (!registry) return std::unexpected(std::move(registry.error()));
    // Each call makes a strand of its own: the steps of one request never overlap, while separate
    // requests do not wait for each other's strand.
    return asio::make_strand((*registry)->worker_executor());
}

namespace {

// Runs a printer service where `printer_call_executor` says and answers when
// it ends.
void answer_later(ReplyFn done, asio::awaitable<ApiReply> work) {
    auto executor = printer_call_executor();
    // The coroutine has not begun at this point, since an awaitable runs only once spawned; it is
    // destroyed unrun and `done` is called here instead.
    if (!executor) return done(to_response(executor.error()));
    // `done` is moved into the completion handler, which outlives this function. Each path through
    // here calls it once.
    asio::co_spawn(*executor, std::move(work), [done = std::move(done)](std::exception_ptr failed, ApiReply reply) {
        // With an exception set, `reply` holds no real answer. The exception's own text is not
        // sent to the caller.
        if (failed) return done(to_response(api_error(500, "internal error")));
        done(to_response(reply));
    });
}

}  // namespace

void mount_printers_routes(RouteMount& mount) {
    mount.on("GET", "/api/printers", [](RouteCall&) { return to_response(printers_list()); });
    // This path and the `jobs` one also fit the `{id}` pattern further down, and are registered
    // ahead of it.
    mount.on("GET", "/api/printers/lines", [](RouteCall&) { return to_response(printers_lines()); });
    mount.on("GET", "/api/printers/jobs", [](RouteCall& call) {
        auto query = read_query(call.query, {"printer", "invocation", "before", "limit"});
        if (!query) return std::move(query.error());
        PrinterJobsQuery q;
        if (auto it = query->find("printer"); it != query->end()) q.printer = it->second;
        // A parameter that cannot be read ends the request with the reader's own reply, before the
        // log is queried.
        auto invocation = query_u64(*query, "invocation");
        if (!invocation) return std::move(invocation.error());
        auto before = query_i64(*query, "before");
        if (!before) return std::move(before.error());
        auto limit = query_u64(*query, "limit");
        if (!limit) return std::move(limit.error());
        q.invocation = *invocation;
        q.before = *before;
        q.limit = *limit;
        return to_response(printers_jobs(q));
    });
    mount.on("POST", "/api/printers/import", [](RouteCall& call) {
        auto query = read_query(call.query, {"dry_run"});
        if (!query) return std::move(query.error());
        // Without the parameter the import is carried out. Only the exact words are accepted: `1`
        // or `True` gives a 400, so a mistyped dry run does not store anything.
        bool dry_run = false;
        if (auto it = query->find("dry_run"); it != query->end()) {
            if (it->second == "true") {
                dry_run = true;
            } else if (it->second != "false") {
                return text_response(
                    400, "Failed to deserialize query string: dry_run: provided string was not `true` or `false`");
            }
        }
        return to_response(printers_import(call.request.header("Content-Type"), dry_run, call.request.body));
    });
    mount.on("GET", "/api/printers/{id}",
             [](RouteCall& call) { return to_response(printers_get(path_value(call, "id"))); });
    // The body is passed on as plain JSON, not as a typed record, because the service still has to
    // fill in the id from the path.
    mount.on("PUT", "/api/printers/{id}", [](RouteCall& call) {
        auto body = read_json_body_value(call.request);
        if (!body) return std::move(body.error());
        return to_response(printers_upsert(path_value(call, "id"), std::move(*body)));
    });
    mount.on("DELETE", "/api/printers/{id}",
             [](RouteCall& call) { return to_response(printers_remove(path_value(call, "id"))); });
    mount.on("POST", "/api/printers/{id}/status", [](RouteCall& call, ReplyFn done) {
        answer_later(std::move(done), printers_status(path_value(call, "id")));
    });
    mount.on("POST", "/api/printers/{id}/jobs", [](RouteCall& call, ReplyFn done) {
        // Read before anything is spawned: a malformed body is answered at once, and the coroutine
        // gets owned values, with no tie to the request.
        auto body = read_json_body<PrintJobBody>(call.request);
        if (!body) return done(std::move(body.error()));
        answer_later(std::move(done), printers_run_job(path_value(call, "id"), std::move(*body)));
    });
}

}  // namespace kelm::api::routes
