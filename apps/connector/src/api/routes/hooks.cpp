/*
 * Takes a signed webhook call in two stages. admit_hook_call works from the header alone: it finds
 * the hook, judges the address and the declared size, and leaves a HookAdmission on the request.
 * Once the body is in, receive_hook_call reads that admission back, checks the signature, the JSON
 * and the sinks, and spawns submit_hook_record on the engine's runtime, which answers with the
 * flow's verdict or at once. A record answered before it settled is followed by run_receipt_watch,
 * which parks it if it ends in a retry. The stages share the hook's counters, and the admission
 * has to exist before the second one runs.
 */
#include "api/routes/hooks.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/http_util.hpp"
#include "api/raw_target.hpp"
#include "api/request_context.hpp"
#include "api/routes/caller_gone.hpp"
#include "api/routes/ingest.hpp"
#include "api/routes/route_mount.hpp"
#include "core/json_text_reader.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/invocation_failure.hpp"
#include "engine/executor/submit_wait.hpp"
#include "flow/records/frame.hpp"
#include "flow/store/dead_letter_store.hpp"
#include "sources/webhook/webhook_signature.hpp"

namespace kelm::api::routes {

namespace asio = boost::asio;
using pipeline::executor::WebhookCounters;
using sources::webhook::WebhookRoute;

namespace {

// An "on_receipt" watch waits for as long as the flow takes.
constexpr std::chrono::hours kReceiptWatchBound{24 * 365 * 10};

// Bytes from 0x80 up fail, so a no-break space in UTF-8 behind an address makes the line
// unreadable instead of being trimmed. Empty text passes; the callers deal with it themselves.
bool header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// Compares the whole bytes of the prefix, then the bits left over. A /20 compares two bytes and
// the top four bits of the third; a /0 compares nothing and admits any address of the same family.
// The prefix must not be longer than the address.
bool in_network(const sources::webhook::IpNetwork& net, const core::IpAddress& address) {
    if (net.address.v4 != address.v4) return false;
    const unsigned bits = net.prefix;
    for (unsigned i = 0; i < bits / 8; ++i)
        if (net.address.bytes[i] != address.bytes[i]) return false;
    // Skipped when the prefix ends on a byte boundary: for an IPv4 /32 the index would be 4, one
    // past the address's last byte.
    if (const unsigned rest = bits % 8; rest != 0) {
        // The shift is done in int and the cast keeps the low byte: with rest = 4, 0xff << 4 is
        // 0xff0, and the mask is 0xf0.
        const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
        if ((net.address.bytes[bits / 8] & mask) != (address.bytes[bits / 8] & mask)) return false;
    }
    return true;
}

// Shared by the check of the declared length and the route's handler for a body that grows too
// large while it is read, so both count and answer alike.
http::Response too_large(WebhookCounters& counters, std::uint64_t limit) {
    ++counters.too_large;
    counters.set_last_reject(fmt::format("body larger than {} bytes", limit));
    return to_response(api_error(413, "body too large"));
}

// The path the caller called, still as sent, without the query; of an
// absolute-form target ("http://host/api/hooks/x"), its path alone, as the
// router read it.
std::string_view called_path(const http::Request& request) {
    // A signature scheme may cover the path, so it has to be the text the sender signed, not a
    // decoded form. A target that does not parse is cut at its first '?', or taken whole when
    // there is none.
    if (auto raw = read_raw_target(request.target)) return raw->path;
    std::string_view target = request.target;
    return target.substr(0, target.find('?'));
}

// A shut-down engine says nothing about the hook, so it moves no counter; other errors are counted
// as unrouted.
http::Response submit_refusal(pipeline::ExecutorError error, WebhookCounters& counters, std::string_view name) {
    if (error == pipeline::ExecutorError::ShutDown)
        return to_response(api_error(503, "pipeline executor is shut down"));
    ++counters.unrouted;
    return to_response(api_error(404, fmt::format("no flow source serves 'webhook:{}' right now", name)));
}

void accepted(WebhookCounters& counters) {
    ++counters.accepted;
    counters.last_accepted = core::Instant::now().unix_millis();
}

// Steps with the header only: the engine, the hook, the caller's address,
// the announced size.
std::expected<BodyTerms, http::Response> admit_hook_call(RouteCall& call) {
    auto engine = require_executor(call.state);
    if (!engine) return std::unexpected(to_response(engine.error()));
    const std::string name = path_value(call, "name");
    auto hook = (*engine)->flow_state().webhooks().find(name);
    if (!hook) return std::unexpected(to_response(api_error(404, "unknown webhook")));
    WebhookCounters& counters = *hook->counters;
    // Counted before the first check, so refused calls are in it too; a call to an unknown name
    // has no counters to move.
    ++counters.received;

    // Without networks the address is not judged at all, and a configured client_ip_header is not
    // read either.
    if (!hook->route.allowed_networks.empty()) {
        const auto* security = call.request.extensions.get<ApiSecurityRef>();
        static const core::IpBlockList no_proxies;
        // With no security settings on the request the proxy list is empty, and a hook that names
        // a client_ip_header then refuses its callers. The list is static because `proxies` may
        // refer to it.
        const auto& proxies = security != nullptr && *security ? (*security)->trusted_proxies : no_proxies;
        if (!hook_caller_allowed(hook->route, call.request, proxies)) {
            ++counters.ip_denied;
            counters.set_last_reject(
                fmt::format("source address not in allow_ips ({})", hook_time(core::Instant::now())));
            core::module_logger("kelm_loom::api::hooks")
                ->warn("webhook '{}': call refused: source address not in allow_ips", name);
            return std::unexpected(to_response(api_error(403, "source address not allowed")));
        }
    }

    const std::uint64_t limit = hook->route.spec.max_body_bytes.value_or(kDefaultHookBodyLimit);
    // A missing or unreadable length passes here; the limit in the returned BodyTerms then bounds
    // the read itself. A length equal to the limit is accepted.
    if (auto declared = declared_body_length(call.request); declared && *declared > limit)
        return std::unexpected(too_large(counters, limit));

    // Comes after the checks because it moves the engine and the hook away. The admission keeps
    // the hook alive for the later steps, and `limit` is stored in it so that the 413 text names
    // the number in force.
    call.request.extensions.insert(HookAdmission{std::move(*engine), std::move(hook), limit});
    return BodyTerms{.limit = static_cast<std::size_t>(limit), .deadline = kHookBodyDeadline};
}

// Parameters are taken by value because the coroutine outlives the call that spawned it; `hook`
// and `counters` refer to what `admission` keeps alive. `kept` is the copy for a dead letter,
// since the frame itself goes to the flow.
asio::awaitable<http::Response> submit_hook_record(HookAdmission admission, pipeline::records::Frame frame,
                                                   nlohmann::json kept,
                                                   pipeline::executor::OnCallerGone on_caller_gone) {
    const auto& hook = admission.hook->route;
    WebhookCounters& counters = *admission.hook->counters;
    if (hook.spec.respond.value_or(sources::webhook::RespondMode::on_done) == sources::webhook::RespondMode::on_done) {
        const auto cap = static_cast<std::uint64_t>(pipeline::executor::kMaxVerdictWait.count());
        // Cut before converting: a huge count must not wrap.
        const std::chrono::milliseconds wait =
            hook.spec.wait_ms ? std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*hook.spec.wait_ms, cap)))
                              : kDefaultHookWait;
        // The sender took a 202 "pending" as its answer and will not send
        // again: a record that still ends in a retry is parked, as after an
        // "on_receipt" answer.
        auto watch_on = [name = hook.name, kept = std::move(kept), runtime = admission.engine->runtime(),
                         letters = admission.engine->trace_store()](pipeline::executor::AckWait still_running) {
            asio::co_spawn(runtime, run_receipt_watch(name, kept, std::move(still_running), letters, 202),
                           asio::detached);
        };
        auto outcome = co_await pipeline::executor::submit_and_await_ack(admission.engine, std::move(frame), wait,
                                                                         false, on_caller_gone, std::move(watch_on));
        if (!outcome) co_return submit_refusal(outcome.error(), counters, hook.name);
        // Counts that the flow took the record, not that it succeeded: "failed" and "retry"
        // verdicts are counted too.
        accepted(counters);
        // No Retry-After, not even for "retry": the record was taken.
        co_return json_response(
            outcome->status,
            nlohmann::json{{"ok", outcome->status == 200},
                           {"result", outcome->result},
                           {"error", outcome->error ? nlohmann::json(*outcome->error) : nlohmann::json()},
                           {"invocation_id", outcome->invocation_id}});
    }
    auto [ack, receiver] = core::Ack::create();
    // The wait needs the ack before it is moved into the frame, and the frame needs it before
    // submission, or the verdict could not reach the watch.
    pipeline::executor::AckWait verdict(ack, std::move(receiver));
    frame.ack = std::move(ack);
    auto submitted = co_await admission.engine->submit(std::move(frame));
    if (!submitted) co_return submit_refusal(submitted.error(), counters, hook.name);
    accepted(counters);
    // Started after the submission succeeded: a refused record was reported to its caller and must
    // not leave a letter as well.
    asio::co_spawn(admission.engine->runtime(),
                   run_receipt_watch(hook.name, std::move(kept), std::move(verdict), admission.engine->trace_store()),
                   asio::detached);
    co_return json_response(200, nlohmann::json{{"ok", true}, {"result", "accepted"}, {"invocation_id", *submitted}});
}

// Steps once the body is in: the signature, the record, back-pressure, then
// the flow.
void receive_hook_call(RouteCall& call, ReplyFn done) {
    const auto* found = call.request.extensions.get<HookAdmission>();
    if (found == nullptr) return done(to_response(api_error(500, "internal error")));
    // A copy, so that the coroutine can own its admission independently of the request.
    HookAdmission admission = *found;
    const WebhookRoute& hook = admission.hook->route;
    WebhookCounters& counters = *admission.hook->counters;
    // One reading of the clock serves the signature's tolerance, the refusal texts and the `_hook`
    // member, so they agree.
    const auto now = core::Instant::now();
    const http::Request& request = call.request;
    const sources::webhook::HeaderLookup headers = [&request](std::string_view name) { return request.header(name); };

    // Comes before the JSON check, so a forged call counts as bad_signature whatever its body
    // holds. The caller reads just "invalid signature"; the reason goes to the log and
    // last_reject.
    if (auto checked =
            sources::webhook::verify_webhook_signature(hook, headers, called_path(request), request.body, now);
        !checked) {
        const auto reason = sources::webhook::webhook_signature_error(checked.error());
        ++counters.bad_signature;
        counters.set_last_reject(fmt::format("{} ({})", reason, hook_time(now)));
        core::module_logger("kelm_loom::api::hooks")->warn("webhook '{}': call refused: {}", hook.name, reason);
        return done(to_response(api_error(401, "invalid signature")));
    }
    auto record = core::parse_json_text(request.body);
    // Arrays and scalars are refused because `_hook` is set as a member next. A `_hook` the sender
    // put in the body is overwritten there.
    if (!record || !record->is_object()) {
        ++counters.bad_body;
        counters.set_last_reject(fmt::format("signed body is not a JSON object ({})", hook_time(now)));
        return done(to_response(api_error(400, "body must be a JSON object")));
    }
    (*record)["_hook"] = sources::webhook::webhook_capture_record(hook, headers, now);

    // Asked before a frame exists, so a full sink leaves nothing submitted and the sender can
    // repeat the call after the given seconds.
    if (auto full = admission.engine->resolve_routes("webhook", hook.name, true)) {
        ++counters.backpressured;
        core::module_logger("kelm_loom::api::hooks")
            ->warn("webhook '{}': refused (503), sink '{}' is full", hook.name, full->sink);
        return done(json_reply(503, backpressure_reply(full->sink, full->retry_after_secs)));
    }
    // Copied before the record is moved into the frame, and after `_hook` was added, so a dead
    // letter carries that member too.
    nlohmann::json kept = *record;
    auto frame = pipeline::records::Frame::make(std::move(*record), "webhook", hook.name);
    // Fetched first because `admission` is moved within the arguments of co_spawn.
    const auto runtime = admission.engine->runtime();
    asio::co_spawn(
        runtime,
        submit_hook_record(std::move(admission), std::move(frame), std::move(kept), when_caller_leaves(request)),
        [done = std::move(done)](std::exception_ptr failed, http::Response reply) {
            // An exception from the coroutine still has to answer the caller, whose reply depends
            // on `done` being called.
            if (failed) return done(to_response(api_error(500, "internal error")));
            done(std::move(reply));
        });
}

}  // namespace

bool hook_caller_allowed(const WebhookRoute& hook, const http::Request& request,
                         const core::IpBlockList& trusted_proxies) {
    std::optional<core::IpAddress> caller;
    // From here on a failed step refuses the call; nothing falls back to the peer's own address.
    if (hook.spec.client_ip_header) {
        // A forwarding header is believed only from a proxy of our own.
        if (trusted_proxies.empty() || !trusted_proxies.contains(request.peer_address)) return false;
        // Several lines of the field form one list, in order: the caller's
        // own line may come before the one its proxy added.
        const auto lines = request.headers_named(*hook.spec.client_ip_header);
        if (lines.empty()) return false;
        // One unreadable line refuses the call, even when the last line, the one that counts, is
        // readable.
        for (const auto line : lines)
            if (!header_text(line)) return false;
        const std::string_view value = lines.back();
        const auto comma = value.rfind(',');
        const auto last = comma == std::string_view::npos ? value : value.substr(comma + 1);
        caller = core::IpAddress::parse(core::trim_unicode(last));
    } else {
        caller = core::IpAddress::parse(request.peer_address);
    }
    if (!caller) return false;
    for (const auto& net : hook.allowed_networks)
        if (in_network(net, *caller)) return true;
    return false;
}

std::optional<std::uint64_t> declared_body_length(const http::Request& request) {
    const auto value = request.header("content-length");
    if (!value || !header_text(*value)) return std::nullopt;
    std::string_view digits = *value;
    // from_chars takes no '+', so it is removed first: "+17" reads as 17. The digit check below
    // then refuses a second sign.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // 18446744073709551616 is one past the largest 64-bit value: from_chars reports it as out of
    // range and the length counts as not declared.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return length;
}

std::string hook_time(const core::Instant& at) {
    return core::format_rfc3339_offset(at);
}

asio::awaitable<void> run_receipt_watch(std::string name, nlohmann::json record, pipeline::executor::AckWait verdict,
                                        std::shared_ptr<pipeline::store::TraceStore> letters, std::uint16_t answered) {
    auto settled = co_await verdict.wait(kReceiptWatchBound);
    // Done and failed are final, so they end the watch quietly. A retry goes on to be parked, and
    // so does a wait that ended without a verdict.
    if (settled && settled->outcome != core::AckOutcome::Retry) co_return;
    const std::string error = settled && settled->error ? *settled->error : "the flow ended with a retryable failure";
    const auto log = core::module_logger("kelm_loom::api::hooks");
    if (!letters) {
        log->warn("webhook '{}': accepted record not handled ({}); parked in the dead-letter queue", name, error);
        co_return;
    }
    // The caller was told it was taken, so "parked" is said only once the
    // letter is in.
    const pipeline::store::DeadLetterStore store(std::move(letters));
    // The record is stored as value and as origin, and `answered` goes into the error text, so a
    // reader of the letter sees whether the sender was told 200 or 202.
    const auto stored = co_await pipeline::executor::store_dead_letter(
        store,
        pipeline::store::NewDeadLetter{.replay_of = std::nullopt,
                                       .source = "webhook",
                                       .machine_id = name,
                                       .error = fmt::format("accepted ({}) but not handled: {}", answered, error),
                                       .node_id = "(receipt)",
                                       .pipeline = "webhook:" + name,
                                       .value = record,
                                       .origin = record,
                                       .frame_ts = core::Instant::now()});
    if (stored) {
        log->warn("webhook '{}': accepted record not handled ({}); parked in the dead-letter queue", name, error);
        co_return;
    }
    // Nobody redelivers this record: the error line and the alert are all
    // that is left of it.
    log->error(
        "webhook '{}': accepted record not handled ({}); the dead-letter queue refused it ({}): the record is lost",
        name, error, stored.error().message);
    // Other write errors leave just the error line above; the alert is for a full queue.
    if (stored.error().kind == pipeline::store::DeadLetterWriteError::Kind::QueueFull) {
        pipeline::executor::raise_dead_letter_refused(
            stored.error(), fmt::format("A record accepted by webhook '{}' was not parked and is lost", name));
    }
}

void mount_hooks_routes(RouteMount& mount) {
    mount.gate("POST", "/api/hooks/{name}",
               RouteGate{.admit = admit_hook_call,
                         .too_large =
                             [](RouteCall& call) {
                                 // Reached when the body passes the limit while being read, as
                                 // with a chunked call. Without an admission there is no hook to
                                 // count for, so a plain 413 goes out.
                                 const auto* admission = call.request.extensions.get<HookAdmission>();
                                 if (admission == nullptr) return to_response(api_error(413, "body too large"));
                                 return too_large(*admission->hook->counters, admission->limit);
                             },
                         .unreadable =
                             [](RouteCall&) { return to_response(api_error(400, "could not read the request body")); }});
    mount.on("POST", "/api/hooks/{name}", receive_hook_call);
}

}  // namespace kelm::api::routes
