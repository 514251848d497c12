/*
 * Lists, shows, edits, replays and discards dead letters for the HTTP routes at the end. A route
 * parses its input and refuses bad input itself, then `answer` runs the matching DeadLettersApi
 * coroutine on the engine's runtime. The coroutines hand their store work to `run_store_task` and
 * build the reply from what comes back. Edit, discard and replay share one table of claims, which
 * keeps a letter from being changed while a replay of it is under way. Letters are redacted before
 * they are written into a reply.
 */
#include "api/routes/pipeline_dead_letters.hpp"

#include <charconv>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/text_clean.hpp"
#include "core/json_writer.hpp"
#include "core/record_read.hpp"
#include "core/text.hpp"
#include "iam/identity.hpp"
#include "engine/dead_letters/bulk_replay.hpp"
#include "engine/dead_letters/replay.hpp"
#include "engine/dead_letters/replay_claims.hpp"
#include "engine/dead_letters/store_task.hpp"
#include "engine/executor/executor.hpp"
#include "flow/store/dead_letter_store.hpp"
#include "privacy/masking.hpp"

namespace kelm::core {
// Explicit instantiations of the readers for the four body types. They have to stand in the
// namespace of the template, hence this block outside the routes' own.
template Result<api::routes::EditBody> read_value<api::routes::EditBody>(ValueSource&, NullPolicy);
template Result<api::routes::ReplayBody> read_value<api::routes::ReplayBody>(ValueSource&, NullPolicy);
template Result<api::routes::DiscardBody> read_value<api::routes::DiscardBody>(ValueSource&, NullPolicy);
template Result<api::routes::BulkBody> read_value<api::routes::BulkBody>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {

namespace asio = boost::asio;
namespace dl = pipeline::dead_letters;
using pipeline::store::DeadLetter;
using pipeline::store::DeadLetterActor;
using pipeline::store::DeadLetterError;
using pipeline::store::DeadLetterStore;

namespace {

// Caps the trail shown with a single letter; the caller cannot change it.
constexpr std::uint64_t kLetterAuditRows = 100;
// Applies only when an audit query names no limit.
constexpr std::uint64_t kDefaultAuditRows = 100;

// Pass `id` wherever the error concerns one letter: a replay conflict can then name it. Bulk
// operations leave it out and get the general text.
DlqReply dlq_error(const DeadLetterError& error, std::optional<std::int64_t> id = std::nullopt) {
    return dlq_reply(dead_letter_error_reply(error, id));
}

// For the outer of the two results a store task gives: the task did not run to its end. The inner
// one is the store's own verdict and goes through `dlq_error`.
DlqReply task_failed(const std::string& why) {
    return dlq_error(dl::storage_task_failed(why));
}

// The one way a letter becomes reply text here, used by list, get, edit and discard. A new route
// should go through it as well, or the letter would leave unredacted.
std::string letter_text(DeadLetter letter) {
    return core::write_json_text(redact_dead_letter(std::move(letter)));
}

// {"dead_letter": <letter>, "ok": true}
DlqReply letter_reply(DeadLetter letter) {
    // The letter is already JSON text and is pasted in as it is. The doubled braces are how fmt
    // writes a single literal one.
    return DlqReply{200, fmt::format(R"({{"dead_letter":{},"ok":true}})", letter_text(std::move(letter)))};
}

// Absent, empty and whitespace-only all count as not given, so a filter of a few spaces does not
// pass for a selection.
bool blank(const std::optional<std::string>& text) {
    return !text || core::trim_unicode(*text).empty();
}

// Makes a JSON null the same as an absent member, so `{"value": null}` reaches the store as no
// value given.
std::optional<nlohmann::json> present(std::optional<nlohmann::json> value) {
    if (value && value->is_null()) return std::nullopt;
    return value;
}

// Lets a caller leave the body out: an empty or whitespace-only one gives a default `Body`. Other
// text must parse, so a lone `{` is answered with 400.
template <class Body>
std::expected<Body, ApiReply> read_optional_json_body(std::string_view body) {
    if (body.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return Body{};
    auto read = core::read_json_text<Body>(body);
    if (!read) return std::unexpected(api_error(400, "invalid body: " + read.error().message));
    return std::move(*read);
}

// A letter a replay holds, as the routes word it.
std::string held_letter_text(std::int64_t id) {
    return fmt::format("dead letter {} is being replayed", id);
}

// The text of a bulk entry whose letter another replay holds, as the single
// replay words it.
void word_held_letters(dl::BulkReplayReply& reply) {
    // Only entries with exactly the shared constant as their text are changed. For letter 42 it
    // becomes "dead letter 42 is being replayed"; successes and other failures stay as they are.
    for (auto& entry : reply.results) {
        auto* failure = std::get_if<dl::BulkReplayFailure>(&entry);
        if (failure != nullptr && failure->error == dl::kBeingReplayedText)
            failure->error = held_letter_text(failure->id);
    }
}

}  // namespace

// Turns a reply built as a JSON value into text, the form the operations answer in.
DlqReply dlq_reply(const ApiReply& reply) {
    return DlqReply{reply.status, core::to_json_text(reply.body)};
}

// The name is reduced to a clean line before it is stored with an action; `via` is kept as given,
// since callers pass a fixed word such as `api`.
DeadLetterActor dlq_actor(std::string_view name, std::string_view via) {
    return DeadLetterActor{.name = core::clean_line(name), .via = std::string(via)};
}

std::expected<ReplayBody, ApiReply> read_replay_body(std::string_view body) {
    return read_optional_json_body<ReplayBody>(body);
}

std::expected<DiscardBody, ApiReply> read_discard_body(std::string_view body) {
    return read_optional_json_body<DiscardBody>(body);
}

// Refuses in two steps: first whatever `require_executor` answers without an engine, then 503 when
// the engine has no trace store. The dead letters are read through that same trace store.
std::expected<DeadLetterStore, ApiReply> require_dead_letter_store(const ApiState& state) {
    auto engine = require_executor(state);
    if (!engine) return std::unexpected(std::move(engine.error()));
    const auto& traces = (*engine)->trace_store();
    if (!traces) return std::unexpected(api_error(503, "the dead-letter store is not available"));
    return DeadLetterStore(traces);
}

// Needs all three conditions to name the letter. Without an `id`, as in bulk calls, even a replay
// conflict falls through to the error's own status and message.
ApiReply dead_letter_error_reply(const DeadLetterError& error, std::optional<std::int64_t> id) {
    // The only worded conflict is the replay claim: the letter is open, but
    // a replay of it is still waiting for its verdict.
    if (error.kind == DeadLetterError::Kind::Conflict && error.worded && id)
        return api_error(409, held_letter_text(*id));
    return api_error(error.http_status(), error.message());
}

// Works on its own copy, so the stored letter keeps its full content. A new member that can carry
// message data has to be added here.
DeadLetter redact_dead_letter(DeadLetter letter) {
    // Each of the four documents may be absent. The single star tests for presence, and the double
    // star reaches the JSON value that is redacted in place.
    for (auto* document : {&letter.value, &letter.origin, &letter.edited_value, &letter.edited_origin})
        if (*document) privacy::redact_value(**document);
    letter.error = privacy::redact_text(std::move(letter.error));
    if (letter.last_result) letter.last_result = privacy::redact_text(std::move(*letter.last_result));
    return letter;
}

std::string dead_letter_audit_to_json(const std::vector<pipeline::store::DeadLetterAuditEntry>& entries) {
    return core::write_json_text(entries);
}

// Guards the bulk operations against touching everything by accident, and turns the body into a
// store query when it may go on.
std::expected<pipeline::store::DeadLetterQuery, ApiReply> select_bulk_dead_letters(const BulkBody& body) {
    // `status` and `limit` do not count as filters: a body with just `limit: 10` is refused with
    // 422 unless `confirm_all` is true. `ids` counts by being present, while the text filters must
    // hold more than blanks.
    const bool filtered = body.ids.has_value() || !blank(body.source) || !blank(body.node) || !blank(body.q) ||
                          !blank(body.since) || !blank(body.until);
    if (!filtered && body.confirm_all != true)
        return std::unexpected(api_error(422,
                                         "no `ids` and no filter: this would touch every open dead letter. Send "
                                         "`confirm_all: true` to do that"));
    return pipeline::store::DeadLetterQuery{.limit = body.limit,
                                            .status = body.status,
                                            .source = body.source,
                                            .node = body.node,
                                            .q = body.q,
                                            .since = body.since,
                                            .until = body.until,
                                            .ids = body.ids,
                                            .oldest_first = true};
}

// Builds the conflict that `dead_letter_error_reply` recognises by its kind and its `worded` flag.
DeadLetterError being_replayed() {
    return DeadLetterError::conflict_worded(std::string(dl::kBeingReplayedText));
}

// Claims exclude each other only within one table, so edit, discard and replay must all get theirs
// here. The state's lock is held just long enough to copy the pointer.
std::shared_ptr<dl::ReplayClaims> replay_claims_of(const ApiState& state) {
    if (state) {
        std::shared_lock lock(state->lock);
        if (state->engine)
            if (auto claims = state->engine->replay_claims()) return claims;
    }
    // Without the engine's table (an engine attached by hand): one table for
    // the process all the same.
    static const auto fallback = dl::ReplayClaims::create();
    // A function-local static is made once, on first use, even with several threads arriving
    // together. Later calls share that table.
    return fallback;
}

// The parameters are taken by value because a coroutine runs on after its caller has returned; a
// reference could dangle at the first `co_await`.
asio::awaitable<DlqReply> DeadLettersApi::list(ApiState state, DeadLetterListQuery query) {
    auto store = require_dead_letter_store(state);
    if (!store) co_return dlq_reply(store.error());
    const pipeline::store::DeadLetterQuery selection{.limit = query.limit,
                                                     .offset = query.offset,
                                                     .status = query.status,
                                                     .source = query.source,
                                                     .node = query.node,
                                                     .q = query.q,
                                                     .since = query.since,
                                                     .until = query.until};
    // Just the exact word `values` asks for them; another text in `include` is ignored, not
    // refused.
    const bool with_values = query.include == "values";
    // Brings the results of three reads back from one store task, so the runtime thread waits
    // once.
    struct Page {
        std::vector<DeadLetter> items;
        std::int64_t total = 0;
        pipeline::store::DeadLetterCounts counts;
    };
    using Read = std::expected<Page, DeadLetterError>;
    // Captures copies, as it runs away from this coroutine. The first failing read ends the task,
    // so a failed `list` skips the count.
    std::function<Read()> read = [store = *store, selection, with_values]() -> Read {
        auto items = store.list(selection, with_values);
        if (!items) return std::unexpected(std::move(items.error()));
        auto total = store.count(selection);
        if (!total) return std::unexpected(std::move(total.error()));
        return Page{std::move(*items), *total, store.count_by_status()};
    };
    auto page = co_await dl::run_store_task(store->trace_store(), std::move(read));
    // Two results lie inside each other: the outer one tells whether the task ran, the inner one
    // whether the store could answer. The outer must be tested first, since reading the inner
    // through a failed outer is undefined.
    if (!page) co_return task_failed(page.error());
    if (!*page) co_return dlq_error(page->error());
    std::string out;
    core::JsonWriter w(out);
    w.begin_object();
    w.key("count");
    // The number of letters on this page; `total` below is what the store counted for the
    // selection.
    w.u64((*page)->items.size());
    w.key("counts");
    // `raw` puts in text that is already JSON, so it must be passed complete values only.
    w.raw(core::write_json_text((*page)->counts));
    w.key("items");
    w.begin_array();
    for (auto& letter : (*page)->items) w.raw(letter_text(std::move(letter)));
    w.end_array();
    w.key("total");
    w.i64((*page)->total);
    w.end_object();
    co_return DlqReply{200, std::move(out)};
}

// Letter and trail are read in the same task. A missing letter ends it before the trail is read,
// and the error reply gets the id.
asio::awaitable<DlqReply> DeadLettersApi::get(ApiState state, std::int64_t id) {
    auto store = require_dead_letter_store(state);
    if (!store) co_return dlq_reply(store.error());
    struct Shown {
        DeadLetter letter;
        std::vector<pipeline::store::DeadLetterAuditEntry> audit;
    };
    using Read = std::expected<Shown, DeadLetterError>;
    std::function<Read()> read = [store = *store, id]() -> Read {
        auto letter = store.get_locked(id);
        if (!letter) return std::unexpected(std::move(letter.error()));
        return Shown{std::move(*letter), store.audit_trail(id, kLetterAuditRows)};
    };
    auto shown = co_await dl::run_store_task(store->trace_store(), std::move(read));
    if (!shown) co_return task_failed(shown.error());
    if (!*shown) co_return dlq_error(shown->error(), id);
    // The letter's own members in their order, then its audit trail.
    std::string out = letter_text(std::move((*shown)->letter));
    // Removes the closing brace so that one more member can follow: `{"id":7}` becomes `{"id":7`,
    // then `{"id":7,"audit":[]}`. This relies on the letter's text being an object with at least
    // one member, as the added text starts with a comma.
    out.pop_back();
    out += R"(,"audit":)" + dead_letter_audit_to_json((*shown)->audit) + "}";
    co_return DlqReply{200, std::move(out)};
}

asio::awaitable<DlqReply> DeadLettersApi::audit(ApiState state, DeadLetterAuditQuery query) {
    auto store = require_dead_letter_store(state);
    if (!store) co_return dlq_reply(store.error());
    using Entries = std::vector<pipeline::store::DeadLetterAuditEntry>;
    std::function<Entries()> read = [store = *store, query] {
        // Only an absent limit is replaced by the default; a limit of 0 is passed on as 0.
        return store.audit_trail(query.dead_letter_id, query.limit.value_or(kDefaultAuditRows));
    };
    auto entries = co_await dl::run_store_task(store->trace_store(), std::move(read));
    // The trail is a view: when it cannot be read it is empty.
    co_return DlqReply{200, R"({"items":)" + dead_letter_audit_to_json(entries ? *entries : Entries{}) + "}"};
}

asio::awaitable<DlqReply> DeadLettersApi::edit(ApiState state, std::int64_t id, EditBody body, DeadLetterActor actor) {
    auto store = require_dead_letter_store(state);
    if (!store) co_return dlq_reply(store.error());
    // A letter whose replay is under way keeps the value it was replayed
    // with until its outcome is written.
    const auto claim = replay_claims_of(state)->try_claim(id);
    // The claim is a named local, so it lives in the coroutine's frame across the `co_await`
    // below, until the store has answered. As an unnamed temporary it would end before the write
    // began.
    if (!claim) co_return dlq_error(being_replayed(), id);
    // The body and the actor are moved into the work, so neither may be used after this statement.
    std::function<pipeline::store::DeadLetterResult()> work =
        [store = *store, id, value = present(std::move(body.value)), origin = present(std::move(body.origin)),
         actor = std::move(actor)] { return store.edit(actor, id, value, origin); };
    auto edited = co_await dl::run_store_task(store->trace_store(), std::move(work));
    if (!edited) co_return task_failed(edited.error());
    if (!*edited) co_return dlq_error(edited->error(), id);
    co_return letter_reply(std::move(**edited));
}

// Engine, store and target are checked first, so a bad target is refused before a replay starts.
// No claim is taken here: the request carries the table, and `dl::replay` works with it.
asio::awaitable<DlqReply> DeadLettersApi::replay(ApiState state, std::int64_t id, ReplayBody body,
                                                 DeadLetterActor actor) {
    auto engine = require_executor(state);
    if (!engine) co_return dlq_reply(engine.error());
    auto store = require_dead_letter_store(state);
    if (!store) co_return dlq_reply(store.error());
    // In a single replay `node` names where the letter goes. In the bulk body the same name is a
    // filter, and the target is `to_node`.
    auto target = dl::parse_replay_target(body.to, body.node);
    if (!target) co_return dlq_error(target.error(), id);
    dl::ReplayRequest request{.id = id,
                              .target = std::move(*target),
                              .wait = dl::replay_wait(body.wait_ms, dl::kSingleReplayWait),
                              .actor = std::move(actor),
                              .store = std::move(*store),
                              .executor = std::move(*engine),
                              .claims = replay_claims_of(state)};
    auto outcome = co_await dl::replay(std::move(request));
    if (!outcome) co_return dlq_error(outcome.error(), id);
    // A replay that ran but did not end in `done` is still answered with 200, with `ok` false and
    // the details in `replay`. Callers must read `ok`, not just the status.
    co_return DlqReply{200, fmt::format(R"({{"ok":{},"replay":{}}})", outcome->result == "done" ? "true" : "false",
                                        core::write_json_text(*outcome))};
}

// Claims the letter like `edit` does, so a letter waiting for its replay's verdict is answered
// with 409 instead of being discarded under it.
asio::awaitable<DlqReply> DeadLettersApi::discard(ApiState state, std::int64_t id, DiscardBody body,
                                                  DeadLetterActor actor) {
    auto store = require_dead_letter_store(state);
    if (!store) co_return dlq_reply(store.error());
    const auto claim = replay_claims_of(state)->try_claim(id);
    if (!claim) co_return dlq_error(being_replayed(), id);
    std::function<pipeline::store::DeadLetterResult()> work = [store = *store, id, reason = std::move(body.reason),
                                                               actor = std::move(actor)] {
        return store.discard(actor, id, reason);
    };
    auto discarded = co_await dl::run_store_task(store->trace_store(), std::move(work));
    if (!discarded) co_return task_failed(discarded.error());
    if (!*discarded) co_return dlq_error(discarded->error(), id);
    co_return letter_reply(std::move(**discarded));
}

// The guard comes first, so an unfiltered body gets its 422 whether or not an engine runs.
asio::awaitable<DlqReply> DeadLettersApi::replay_bulk(ApiState state, BulkBody body, DeadLetterActor actor) {
    auto selection = select_bulk_dead_letters(body);
    if (!selection) co_return dlq_reply(selection.error());
    auto engine = require_executor(state);
    if (!engine) co_return dlq_reply(engine.error());
    auto store = require_dead_letter_store(state);
    if (!store) co_return dlq_reply(store.error());
    // Here `body.node` has gone into the selection as a filter, and `to_node` says where the
    // letters are sent.
    auto target = dl::parse_replay_target(body.to, body.to_node);
    if (!target) co_return dlq_error(target.error());
    dl::BulkReplayRequest request{.query = std::move(*selection),
                                  .target = std::move(*target),
                                  .to = body.to,
                                  .wait = dl::replay_wait(body.wait_ms, dl::kBulkReplayWait),
                                  .actor = std::move(actor),
                                  .store = std::move(*store),
                                  .executor = std::move(*engine),
                                  .claims = replay_claims_of(state)};
    auto reply = co_await dl::replay_dead_letters(std::move(request));
    if (!reply) co_return dlq_error(reply.error());
    // Must come before the reply is written as text, so that held letters read the same as in a
    // single replay.
    word_held_letters(*reply);
    co_return DlqReply{200, core::write_json_text(*reply)};
}

// Works in two store tasks with the claiming between them: select the ids, claim what is free,
// then discard just those. Discarding straight from the query would leave no moment to pass over
// letters a replay holds.
asio::awaitable<DlqReply> DeadLettersApi::discard_bulk(ApiState state, BulkBody body, DeadLetterActor actor) {
    auto selection = select_bulk_dead_letters(body);
    if (!selection) co_return dlq_reply(selection.error());
    auto store = require_dead_letter_store(state);
    if (!store) co_return dlq_reply(store.error());
    using Selected = std::expected<std::vector<std::int64_t>, DeadLetterError>;
    std::function<Selected()> select = [store = *store, query = std::move(*selection)] {
        return store.bulk_action(query);
    };
    auto ids = co_await dl::run_store_task(store->trace_store(), std::move(select));
    if (!ids) co_return task_failed(ids.error());
    if (!*ids) co_return dlq_error(ids->error());
    // Letters being replayed are passed over, the others held while they go.
    const auto claims = replay_claims_of(state);
    // Keeps the claims alive until the coroutine ends. It is not read again, but without it each
    // claim would end within its own loop step, before the discard.
    std::vector<dl::ReplayClaims::Claim> held;
    std::vector<std::int64_t> free;
    nlohmann::json errors = nlohmann::json::array();
    // With letters 4, 5 and 6 selected and 5 in a replay, `free` becomes 4 and 6, while 5 goes
    // into `errors` with its text. The others go on, so one held letter does not stop the whole
    // call.
    for (const std::int64_t id : **ids) {
        if (auto claim = claims->try_claim(id)) {
            held.push_back(std::move(*claim));
            free.push_back(id);
        } else {
            errors.push_back({{"id", id}, {"error", held_letter_text(id)}});
        }
    }
    // Runs even when `free` is empty; the reply then lists the held letters as errors.
    std::function<DeadLetterStore::BulkDiscard()> work = [store = *store, ids = std::move(free),
                                                          reason = std::move(body.reason), actor = std::move(actor)] {
        return store.bulk_discard(actor, ids, reason);
    };
    auto done = co_await dl::run_store_task(store->trace_store(), std::move(work));
    if (!done) co_return task_failed(done.error());
    // The store's own refusals, letter by letter, follow the held ones in the same list.
    for (const auto& [id, error] : done->errors) errors.push_back({{"id", id}, {"error", error.message()}});
    // A single letter that was not discarded makes `ok` false, though the status stays 200 and the
    // rest may be gone.
    co_return dlq_reply(
        ApiReply{200, nlohmann::json{{"ok", errors.empty()}, {"discarded", done->discarded}, {"errors", errors}}});
}

namespace {

// Runs an operation on the engine's runtime and sends its reply; without an
// engine every operation answers the same 503.
void answer(RouteCall& call, ReplyFn done, std::function<asio::awaitable<DlqReply>()> operation) {
    // Tested here although the operations test it again, because the runtime to start them on
    // comes from the engine.
    auto engine = require_executor(call.state);
    if (!engine) return done(to_response(engine.error()));
    // `operation()` is called at once but the coroutine starts later, when `operation` may be
    // gone. This works because the lambdas passed in are plain functions that copy their captures
    // into the coroutine's parameters; a lambda that was itself a coroutine would read captures
    // that no longer exist.
    asio::co_spawn((*engine)->runtime(), operation(),
                   [done = std::move(done)](std::exception_ptr failed, DlqReply reply) {
                       // An exception that left the operation arrives here. The client gets a
                       // fixed text without its message, and `reply` holds nothing useful in that
                       // case.
                       if (failed) return done(to_response(api_error(500, "internal error")));
                       done(json_text_response(reply.status, reply.body));
                   });
}

// The path `{id}`: a decimal signed 64-bit number, a leading sign allowed.
std::expected<std::int64_t, Refusal> path_id(const RouteCall& call) {
    const std::string text = path_value(call, "id");
    std::string_view digits = text;
    // `from_chars` takes a minus but no plus, so one leading plus is removed: `+5` gives 5. In
    // `+-5` it stays and makes the parse fail, so that a double sign is not read as -5.
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole text must be used up: `12a` stops after 12 and is refused. So are a lone sign and
    // 9223372036854775808, one above the largest value. The reply quotes the text as sent, plus
    // included.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::unexpected(text_response(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i64`", text)));
    return id;
}

// Without an identity on the request the actor's name is empty, and `via` still says `api`.
DeadLetterActor caller_actor(const RouteCall& call) {
    const auto* identity = call.request.extensions.get<iam::Identity>();
    return dlq_actor(identity != nullptr ? identity->name : std::string(), "api");
}

// Keeps an absent key apart from an empty one: `source=` gives an empty string, a missing `source`
// gives nothing.
std::optional<std::string> query_text(const QueryValues& values, std::string_view key) {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// Only `limit` and `offset` are read as numbers, and the first bad one is the refusal sent. The
// other values are passed on as text.
std::expected<DeadLetterListQuery, Refusal> list_query(std::string_view raw) {
    auto values = read_query(raw, {"status", "source", "node", "q", "since", "until", "limit", "offset", "include"});
    if (!values) return std::unexpected(std::move(values.error()));
    auto limit = query_u64(*values, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    auto offset = query_u64(*values, "offset");
    if (!offset) return std::unexpected(std::move(offset.error()));
    return DeadLetterListQuery{.status = query_text(*values, "status"),
                               .source = query_text(*values, "source"),
                               .node = query_text(*values, "node"),
                               .q = query_text(*values, "q"),
                               .since = query_text(*values, "since"),
                               .until = query_text(*values, "until"),
                               .limit = *limit,
                               .offset = *offset,
                               .include = query_text(*values, "include")};
}

std::expected<DeadLetterAuditQuery, Refusal> audit_query(std::string_view raw) {
    auto values = read_query(raw, {"dead_letter_id", "limit"});
    if (!values) return std::unexpected(std::move(values.error()));
    // Signed, like the id in the path, while `limit` is unsigned.
    auto id = query_i64(*values, "dead_letter_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto limit = query_u64(*values, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    return DeadLetterAuditQuery{.dead_letter_id = *id, .limit = *limit};
}

}  // namespace

// The handlers check path, query and body before calling `answer`, so bad input gets its own
// refusal even when no engine runs. What an operation needs is copied out of `call`, which is not
// used once the coroutine is under way.
void mount_pipeline_dead_letter_routes(RouteMount& mount) {
    mount.on("GET", "/api/pipeline/dead-letters", [](RouteCall& call, ReplyFn done) {
        auto query = list_query(call.query);
        if (!query) return done(std::move(query.error()));
        answer(call, std::move(done),
               [state = call.state, query = std::move(*query)] { return DeadLettersApi::list(state, query); });
    });
    mount.on("GET", "/api/pipeline/dead-letters/audit", [](RouteCall& call, ReplyFn done) {
        auto query = audit_query(call.query);
        if (!query) return done(std::move(query.error()));
        answer(call, std::move(done),
               [state = call.state, query = *query] { return DeadLettersApi::audit(state, query); });
    });
    mount.on("GET", "/api/pipeline/dead-letters/{id}", [](RouteCall& call, ReplyFn done) {
        auto id = path_id(call);
        if (!id) return done(std::move(id.error()));
        answer(call, std::move(done), [state = call.state, id = *id] { return DeadLettersApi::get(state, id); });
    });
    mount.on("PUT", "/api/pipeline/dead-letters/{id}", [](RouteCall& call, ReplyFn done) {
        auto id = path_id(call);
        if (!id) return done(std::move(id.error()));
        // An edit needs a body, so it uses the strict reader; replay and discard of one letter
        // accept an empty one.
        auto body = read_json_body<EditBody>(call.request);
        if (!body) return done(std::move(body.error()));
        // The actor is read from the request now, while `call` is still there.
        answer(call, std::move(done),
               [state = call.state, id = *id, body = std::move(*body), actor = caller_actor(call)] {
                   return DeadLettersApi::edit(state, id, body, actor);
               });
    });
    mount.on("POST", "/api/pipeline/dead-letters/{id}/replay", [](RouteCall& call, ReplyFn done) {
        auto id = path_id(call);
        if (!id) return done(std::move(id.error()));
        // Gives an ApiReply as its error, not a ready response, hence `to_response` on the next
        // line.
        auto body = read_replay_body(call.request.body);
        if (!body) return done(to_response(body.error()));
        answer(call, std::move(done),
               [state = call.state, id = *id, body = std::move(*body), actor = caller_actor(call)] {
                   return DeadLettersApi::replay(state, id, body, actor);
               });
    });
    mount.on("POST", "/api/pipeline/dead-letters/{id}/discard", [](RouteCall& call, ReplyFn done) {
        auto id = path_id(call);
        if (!id) return done(std::move(id.error()));
        auto body = read_discard_body(call.request.body);
        if (!body) return done(to_response(body.error()));
        answer(call, std::move(done),
               [state = call.state, id = *id, body = std::move(*body), actor = caller_actor(call)] {
                   return DeadLettersApi::discard(state, id, body, actor);
               });
    });
    mount.on("POST", "/api/pipeline/dead-letters/replay", [](RouteCall& call, ReplyFn done) {
        auto body = read_json_body<BulkBody>(call.request);
        if (!body) return done(std::move(body.error()));
        // The guard answers before anything else, engine or not.
        if (auto refused = select_bulk_dead_letters(*body); !refused) return done(to_response(refused.error()));
        // The early check's selection is dropped; `replay_bulk` builds it again from the body, so
        // it is guarded when called without this route too.
        answer(call, std::move(done), [state = call.state, body = std::move(*body), actor = caller_actor(call)] {
            return DeadLettersApi::replay_bulk(state, body, actor);
        });
    });
    mount.on("POST", "/api/pipeline/dead-letters/discard", [](RouteCall& call, ReplyFn done) {
        auto body = read_json_body<BulkBody>(call.request);
        if (!body) return done(std::move(body.error()));
        // The same early guard as for the bulk replay: an unfiltered body is answered with 422
        // before the engine is looked for.
        if (auto refused = select_bulk_dead_letters(*body); !refused) return done(to_response(refused.error()));
        answer(call, std::move(done), [state = call.state, body = std::move(*body), actor = caller_actor(call)] {
            return DeadLettersApi::discard_bulk(state, body, actor);
        });
    });
}

}  // namespace kelm::api::routes
