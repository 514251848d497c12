/*
 * Answers one request to a mock service and records the call. `serve_mock_request` turns the
 * request into a template context, takes the first endpoint whose method, path, query, headers and
 * body all match, and then either injects that endpoint's fault or renders one of its responses.
 * The call number from the registry drives both the fault and the place in the response sequence.
 * Logged texts are masked, but the reply goes back as rendered. A known service's call is logged
 * even when no endpoint matches; an unknown service returns earlier and leaves no record.
 */
#include "mock/mock_engine.hpp"

#include <chrono>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <re2/re2.h>

#include "core/instant.hpp"
#include "core/json_text_reader.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"
#include "core/system_random.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "secrets/secret_registry.hpp"
#include "xml/xml_value.hpp"

namespace kelm::mock {

namespace {

// The wait of a timeout fault that sets no `delay_ms` of its own.
constexpr std::uint64_t default_timeout_fault_ms = 30000;

// Empty pieces are dropped, so `/a//b/` and `a/b` both give `a`, `b`. The results are views into
// `path`, which has to outlive them.
std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> out;
    auto rest = core::trim_char(path, '/');
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto piece = rest.substr(0, slash);
        if (!piece.empty()) out.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

// Compares segment by segment. Splitting comes before decoding, so an encoded slash stays inside
// its segment. Captures may already be in `params` when a later segment fails, so they count only
// on a true result.
bool path_matches(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params) {
    const auto want = path_segments(pattern);
    const auto got = path_segments(path);
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto seg = want[i];
        if (seg == "*") return i + 1 == want.size();
        if (i >= got.size()) return false;
        if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
            // Only captured segments are decoded: `{id}` against `a%20b` stores `a b`. Literal
            // segments are compared as sent, so a pattern has to spell them in their encoded form.
            params[std::string(seg.substr(1, seg.size() - 2))] = mock_percent_decode(got[i]);
        } else if (seg != got[i]) {
            return false;
        }
    }
    return got.size() == want.size();
}

// Every condition that is set must hold. A `json` pattern fails when the body could not be read as
// a structure, while `contains` and `regex` look at the raw text.
bool body_matches(const BodyMatch& body, const TemplateContext& ctx) {
    if (body.json && !(ctx.body_json && json_subset(*body.json, *ctx.body_json))) return false;
    if (body.contains && ctx.body_text.find(*body.contains) == std::string::npos) return false;
    if (body.regex) {
        re2::RE2::Options options;
        // A pattern that does not compile makes the endpoint not match, without RE2 writing to its
        // log.
        options.set_log_errors(false);
        const re2::RE2 re(*body.regex, options);
        if (!re.ok() || !re2::RE2::PartialMatch(ctx.body_text, re)) return false;
    }
    return true;
}

bool endpoint_matches(const Endpoint& e, const TemplateContext& ctx, std::map<std::string, std::string>& params) {
    const auto method = core::trim_unicode(e.method);
    if (method != "*" && !core::eq_ignore_ascii_case(method, ctx.method)) return false;
    if (!path_matches(e.path, ctx.path, params)) return false;
    for (const auto& [name, expected] : e.query) {
        // Only the first pair of a name is looked at: `a=1&a=2` matches an expected `1` but not
        // `2`. An expected `*` asks only that the name is present.
        const TextPairs::value_type* found = nullptr;
        for (const auto& pair : ctx.query)
            if (pair.first == name) {
                found = &pair;
                break;
            }
        if (!found || (expected != "*" && found->second != expected)) return false;
    }
    for (const auto& [name, expected] : e.headers) {
        const auto value = MockTemplate::find_header(ctx.headers, name);
        if (!value || (expected != "*" && *value != expected)) return false;
    }
    return !e.body || body_matches(*e.body, ctx);
}

// The first character after white space decides the format, whatever the content type says. XML is
// turned into JSON so that the same body patterns and templates serve both. A bare scalar such as
// `42`, or text that fails to parse, gives none.
std::optional<nlohmann::json> read_body_json(std::string_view text) {
    const auto lead = core::trim_unicode(text);
    if (lead.starts_with('<')) {
        xml::XmlToJsonOptions options;
        options.attr_prefix = "@";
        options.text_key = "#text";
        options.strip_prefixes = true;
        options.typed = false;
        auto v = xml::xml_to_value(text, options);
        if (!v) return std::nullopt;
        return std::move(*v);
    }
    if (lead.starts_with('{') || lead.starts_with('[')) {
        auto v = core::parse_json_text(text);
        if (!v) return std::nullopt;
        return std::move(*v);
    }
    return std::nullopt;
}

std::string compact(const nlohmann::json& v) {
    std::string out;
    core::JsonWriter w(out);
    w.value(v);
    return out;
}

// `every` takes precedence over `probability`; with 3 it fires on calls 3, 6 and 9. With neither
// set the fault stays quiet.
bool fault_fires(const Fault& f, std::uint64_t call) {
    if (f.every) return call % *f.every == 0;
    if (f.probability) {
        const auto bytes = core::system_random_bytes(4);
        std::uint32_t u = 0;
        std::memcpy(&u, bytes.data(), sizeof u);
        // The draw is scaled to 0 to 1 and the comparison is strict, so a probability of 0 never
        // fires and 0.25 fires on about a quarter of calls.
        return *f.probability > static_cast<double>(u) / 4294967295.0;
    }
    return false;
}

// Suspends the coroutine on a timer instead of blocking the thread, so other requests on the
// executor go on during a long delay.
boost::asio::awaitable<void> wait_ms(std::uint64_t ms) {
    if (ms == 0) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

MockReply json_reply(std::uint16_t status, std::string body) {
    MockReply r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
}

}  // namespace

// An explicit type wins. Otherwise a string body is XML when it starts with `<` and plain text
// when not; a structured or absent body counts as JSON.
std::string MockResponse::effective_content_type() const {
    if (content_type) return *content_type;
    if (body && body->is_string())
        return core::trim_unicode(body->get_ref<const std::string&>()).starts_with('<') ? "text/xml; charset=utf-8"
                                                                                       : "text/plain; charset=utf-8";
    return "application/json";
}

MockReply MockResponse::render(const TemplateContext& ctx) const {
    MockReply reply;
    reply.status = status;
    reply.content_type = effective_content_type();
    if (body && body->is_string()) {
        // Values put into a string template are escaped for the format being sent, or a quote or
        // `<` from the request could break the document. The type is searched for `xml` first,
        // then `json`.
        const auto escape = reply.content_type.find("xml") != std::string::npos    ? TemplateEscape::xml
                            : reply.content_type.find("json") != std::string::npos ? TemplateEscape::json
                                                                                   : TemplateEscape::none;
        reply.body = render_mock_template(body->get_ref<const std::string&>(), ctx, escape);
    } else if (body) {
        // A structured body is filled in as values and serialised afterwards, so the JSON writer
        // does the quoting and no template escape is needed.
        reply.body = compact(render_mock_value(*body, ctx));
    }
    // Header templates can carry request text, and a line break in it would end the header early,
    // so each value is brought onto one line.
    for (const auto& [name, value] : headers)
        reply.headers.emplace_back(name, core::to_single_line(render_mock_template(value, ctx, TemplateEscape::none)));
    return reply;
}

// Decoded bytes need not be valid UTF-8, and the results go on into templates and JSON, so they
// are repaired here.
std::string mock_percent_decode(std::string_view text) { return core::utf8_lossy(core::percent_decode(text, true)); }

// Splits on `&` and the first `=` before decoding, so an encoded `%26` stays part of its value.
// `a=1&b&c=x=y` gives `a`:`1`, `b`: empty and `c`:`x=y`; repeated names keep their order.
TextPairs query_pairs(std::string_view query) {
    TextPairs out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(mock_percent_decode(piece), std::string());
            else
                out.emplace_back(mock_percent_decode(piece.substr(0, eq)), mock_percent_decode(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// Objects may hold more than the pattern asks: `{"a":1}` matches `{"a":1,"b":2}`. Arrays need
// equal length and are compared by position, though their elements may again be larger objects, so
// `[1]` does not match `[1,2]`. A missing key does not count as null.
bool json_subset(const nlohmann::json& pattern, const nlohmann::json& value) {
    if (pattern.is_object()) {
        if (!value.is_object()) return false;
        for (const auto& [k, v] : pattern.items()) {
            const auto it = value.find(k);
            if (it == value.end() || !json_subset(v, *it)) return false;
        }
        return true;
    }
    if (pattern.is_array()) {
        if (!value.is_array() || value.size() != pattern.size()) return false;
        for (std::size_t i = 0; i < pattern.size(); ++i)
            if (!json_subset(pattern[i], value[i])) return false;
        return true;
    }
    return core::json_equal(pattern, value);
}

// The name and request are taken by value because they must live in the coroutine's frame across
// the waits below. The registry is only referenced and has to outlive the call.
boost::asio::awaitable<MockOutcome> serve_mock_request(MockServices& registry, std::string name,
                                                       MockRequest request) {
    const auto started = std::chrono::steady_clock::now();
    auto found = registry.find(name);
    if (!found) co_return UnknownMockService{std::move(name)};
    const MockService& service = found->second;

    TemplateContext ctx;
    ctx.method = core::ascii_upper(request.method);
    ctx.path = request.path;
    ctx.query = query_pairs(request.query);
    // Lower case is needed beyond matching: `recorded_headers` and `credential_values` compare
    // names exactly, and `Authorization` as sent would slip past both into the log.
    for (const auto& [n, v] : request.headers) ctx.headers.emplace_back(core::ascii_lower(n), v);
    ctx.body_text = core::utf8_lossy(request.body);
    ctx.body_json = read_body_json(ctx.body_text);

    MockCall record;
    record.service = name;
    record.node = request.node;
    record.method = request.method;
    // The log is readable by viewers: the path and query are masked too.
    // Cut like the bodies: a node's path or header comes from record data,
    // and 500 records of megabytes each would hold gigabytes.
    record.path = call_record_text(request.path, request.record_masks);
    record.query = call_record_text(request.query, request.record_masks);
    record.headers = recorded_headers(ctx.headers, request.record_masks);
    // The log is readable by viewers, and a template may echo the caller's
    // credentials into the answer.
    std::vector<std::string> credentials = credential_values(ctx.headers);
    credentials.insert(credentials.end(), request.record_masks.begin(), request.record_masks.end());
    // Appending the caller's masks breaks the longest-first order of `credential_values`. Without
    // sorting again, a short value could be masked inside a longer one and leave the rest
    // readable.
    std::ranges::stable_sort(credentials,
                             [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    record.request_body = call_record_text(ctx.body_text, credentials);

    const Endpoint* matched = nullptr;
    std::size_t position = 0;
    for (; position < service.endpoints.size(); ++position) {
        // Each endpoint starts with an empty map, so captures from a failed attempt never reach
        // the templates. The first match ends the search, which makes the configured order decide
        // between overlapping endpoints.
        std::map<std::string, std::string> params;
        if (endpoint_matches(service.endpoints[position], ctx, params)) {
            matched = &service.endpoints[position];
            ctx.path_params = std::move(params);
            break;
        }
    }
    // Taken before any injected delay, so the record shows when the call came in and not when it
    // was answered.
    record.at = core::format_rfc3339_millis(core::Instant::now());

    MockReply reply;
    if (!matched) {
        // Built with the JSON writer because method and path come from the request and may need
        // escaping. No call number is drawn on this path, so the record's stays 0.
        std::string text;
        core::JsonWriter w(text);
        w.begin_object();
        w.key("error");
        w.string("mock: no endpoint matches");
        w.key("method");
        w.string(request.method);
        w.key("path");
        w.string(request.path);
        w.key("service");
        w.string(name);
        w.end_object();
        reply = json_reply(404, std::move(text));
    } else {
        // The counter belongs to the service name and the endpoint's position in the list, and it
        // moves on before the fault is decided.
        ctx.call = registry.next_call(name, position);
        record.endpoint = matched->label();
        record.call_number = ctx.call;
        // The single `response` comes ahead of the `responses` list. The malformed fault and the
        // sequence choice below both rely on at least one candidate.
        std::vector<const MockResponse*> candidates;
        if (matched->response) candidates.push_back(&*matched->response);
        for (const auto& r : matched->responses) candidates.push_back(&r);

        if (matched->fault && fault_fires(*matched->fault, ctx.call)) {
            const auto& f = *matched->fault;
            switch (f.kind) {
                case FaultKind::status: {
                    co_await wait_ms(f.delay_ms.value_or(0));
                    const std::uint16_t status = f.status.value_or(503);
                    reply = json_reply(status, R"({"error":"mock: injected fault","status":)" +
                                                   std::to_string(status) + "}");
                    record.fault = "status";
                    break;
                }
                case FaultKind::empty:
                    reply = json_reply(200, {});
                    record.fault = "empty";
                    break;
                case FaultKind::malformed: {
                    // Uses the first candidate whatever the sequence says. Status 200 lets the
                    // client get as far as parsing, where half a body fails: 10 bytes become 5, a
                    // single byte stays, and an empty body becomes an unfinished object.
                    reply = candidates.front()->render(ctx);
                    reply.status = 200;
                    reply.headers.clear();
                    if (reply.body.empty())
                        reply.body = R"({"mock":)";
                    else
                        reply.body.resize(std::max<std::size_t>(1, reply.body.size() / 2));
                    record.fault = "malformed";
                    break;
                }
                case FaultKind::timeout:
                    // The connection is not dropped: after the wait a 504 goes out, so a client
                    // sees a real timeout only if its own limit is shorter.
                    co_await wait_ms(f.delay_ms.value_or(default_timeout_fault_ms));
                    reply = json_reply(504, R"({"error":"mock: injected timeout"})");
                    record.fault = "timeout";
                    break;
            }
        } else {
            // Call numbers start at 1. With three candidates, call 5 has index 4: cycling gives 4
            // % 3 = 1, the second, while otherwise the last one repeats. Faulted calls use up
            // their step too, so a fault on call 2 means the second response is passed over.
            const auto index = static_cast<std::size_t>(ctx.call - 1);
            const auto* chosen = matched->sequence == SequenceMode::cycle
                                     ? candidates[index % candidates.size()]
                                     : candidates[std::min(index, candidates.size() - 1)];
            co_await wait_ms(chosen->delay_ms);
            reply = chosen->render(ctx);
        }
    }

    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Covers the injected waits as well, measured on the steady clock so that a change of system
    // time cannot distort it.
    record.duration_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    record.status = reply.status;
    // Masked with the request's credentials because a template may have echoed them. The text is
    // repaired first, since a halved body can end inside a character. Appending comes after the
    // waits, so slow calls enter the log later than quick ones that started after them.
    record.response_body = call_record_text(core::utf8_lossy(reply.body), credentials);
    registry.append_call(std::move(record));
    co_return reply;
}

}  // namespace kelm::mock
