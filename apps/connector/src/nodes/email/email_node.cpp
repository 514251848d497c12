/*
 * Renders one mail from a frame's record and sends it. process fills a PreparedMail with
 * addresses, bodies and attachments, composes the message, resolves host and credentials, and then
 * either records the effect of a dry run or sends on a blocking thread. After a send the frame
 * goes on with an `email_result` added when its value is an object; a failure goes through
 * EmailNode::failed and becomes Retry or Fail. The list of resolved secrets is carried along, and
 * the mail's texts are masked with it before they are reported.
 */
#include "nodes/email/email_node.hpp"

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>

#include "core/base64.hpp"
#include "core/blocking_call.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "net/host_allowlist.hpp"
#include "flow/conn/conn_render.hpp"
#include "flow/node_env/prefetch_secrets.hpp"
#include "nodes/email/email_message.hpp"
#include "nodes/email/smtp_send.hpp"
#include "flow/records/dry_run_recorder.hpp"
#include "flow/records/trace_step.hpp"
#include "flow/values/record_path.hpp"
#include "flow/values/text_form.hpp"

namespace kelm::pipeline::nodes::email {
namespace {

namespace asio = boost::asio;
using conn::RenderMode;

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Standard alphabet with its canonical padding, nothing else.
Result<std::string> strict_base64(std::string_view text) {
    // Runs before the length check so that a stray character is reported by its place:
    // "QUJD\nREVG" fails at offset 4. The caller trims first, but a line break inside the text is
    // still refused.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (const char c = text[i]; !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                      c == '+' || c == '/' || c == '='))
            return fail(fmt::format("invalid base64 character at offset {}", i));
    if (text.size() % 4 != 0) return fail("invalid base64 length");
    auto bytes = core::base64_decode(text);
    if (!bytes) return fail(std::move(bytes.error()));
    return std::string(bytes->begin(), bytes->end());
}

// A string is taken as its own characters, without quotes; other values become their JSON text, so
// an object can be attached as a .json file directly.
std::string attachment_content(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return core::to_json_text(value);
}

// The settings that may name secrets, fetched before anything renders.
std::vector<std::string> mail_setting_texts(const EmailNodeSpec& spec) {
    std::vector<std::string> texts{spec.from, spec.subject, spec.smtp.host};
    if (spec.body) texts.push_back(*spec.body);
    if (spec.html) texts.push_back(*spec.html);
    for (const auto text : spec.to.texts()) texts.emplace_back(text);
    return texts;
}

// Sender, subject, the recipients (at most 50 over all three lists) and the
// reply-to address.
Result<void> render_mail_addressing(const EmailNodeSpec& spec, const nlohmann::json& record,
                                    const node_env::HttpEnv& env, PreparedMail& mail) {
    // The first error returns and leaves `mail` partly filled, so the caller must not use it after
    // a failure.
    auto from = conn::render_conn_value(spec.from, record, RenderMode::Header, env);
    if (!from) return fail(std::move(from.error().message));
    if (has_line_break(*from)) return fail("`from` contains a line break");
    mail.from = std::move(*from);
    auto subject = conn::render_conn_value(spec.subject, record, RenderMode::Header, env);
    if (!subject) return fail(std::move(subject.error().message));
    mail.subject = std::move(*subject);

    auto to = resolve_recipients(spec.to, record, env);
    if (!to) return fail(std::move(to.error().message));
    // A text can be set and still render to nothing, or to commas and spaces alone. Cc or Bcc
    // recipients do not make up for an empty `to`.
    if (to->empty()) return fail("`to` resolved to no recipient");
    mail.to = std::move(*to);
    for (auto [setting, list] : {std::pair{&spec.cc, &mail.cc}, std::pair{&spec.bcc, &mail.bcc}}) {
        if (!*setting) continue;
        auto resolved = resolve_recipients(**setting, record, env);
        if (!resolved) return fail(std::move(resolved.error().message));
        *list = std::move(*resolved);
    }
    // Counted after rendering, because one setting text can expand to several addresses. An
    // address named in two lists counts twice.
    const std::size_t recipients = mail.to.size() + mail.cc.size() + mail.bcc.size();
    if (recipients > kMaxRecipients) return fail(fmt::format("more than {} recipients", kMaxRecipients));

    if (spec.reply_to) {
        auto reply_to = conn::render_conn_value(*spec.reply_to, record, RenderMode::Header, env);
        if (!reply_to) return fail(std::move(reply_to.error().message));
        if (auto ok = check_reply_to(*reply_to); !ok) return fail(std::move(ok.error().message));
        mail.reply_to = std::move(*reply_to);
    }
    return {};
}

// The plain text is rendered in Raw mode, the other body in Html mode. An unset body stays
// nullopt, and that absence later decides the part structure in compose_message; a body that
// renders to an empty string is still a body.
Result<void> render_mail_bodies(const EmailNodeSpec& spec, const nlohmann::json& record,
                                const node_env::HttpEnv& env, PreparedMail& mail) {
    if (spec.body) {
        auto body = conn::render_conn_value(*spec.body, record, RenderMode::Raw, env);
        if (!body) return fail(std::move(body.error().message));
        mail.body = std::move(*body);
    }
    if (spec.html) {
        auto html = conn::render_conn_value(*spec.html, record, RenderMode::Html, env);
        if (!html) return fail(std::move(html.error().message));
        mail.html = std::move(*html);
    }
    return {};
}

// 10 MiB of decoded bytes at most (inclusive) over all attachments.
Result<void> collect_attachments(const EmailNodeSpec& spec, const nlohmann::json& record,
                                 const node_env::HttpEnv& env, PreparedMail& mail) {
    std::size_t total = 0;
    for (const auto& a : spec.attachments) {
        auto name = conn::render_conn_value(a.filename, record, RenderMode::Header, env);
        if (!name) return fail(std::move(name.error().message));
        // Trimming serves the test only; the name is kept with its spaces. Both slash kinds are
        // refused, so "out/a.csv" fails and "a.csv" passes.
        if (core::trim_unicode(*name).empty() || name->find_first_of("/\\") != std::string::npos)
            return fail(fmt::format("attachment file name '{}' must be a plain, non-empty name", *name));
        // Points into the record, so the record must not change while `value` is in use. A JSON
        // null counts as missing.
        const nlohmann::json* value = values::value_at_path_2(record, a.from);
        if (value == nullptr || value->is_null())
            return fail(fmt::format("attachment '{}': '{}' is not in the record", *name, a.from));
        std::string content = attachment_content(*value);
        if (a.base64.value_or(false)) {
            auto decoded = strict_base64(core::trim_unicode(content));
            if (!decoded)
                return fail(
                    fmt::format("attachment '{}': '{}' is not Base64: {}", *name, a.from, decoded.error().message));
            content = std::move(*decoded);
        }
        // Counts the bytes after decoding, and checks after each attachment, so the loop stops at
        // the first one over the limit: 4 MiB and 6 MiB pass together, one byte more does not.
        total += content.size();
        if (total > kMaxAttachmentBytes)
            return fail(fmt::format("attachments exceed {} MB", kMaxAttachmentBytes / (1024 * 1024)));
        std::string type = attachment_content_type(*name, a.content_type);
        mail.attachments.push_back({std::move(*name), std::move(type), std::move(content)});
    }
    return {};
}

// Host and credentials; the password joins `secrets` once resolved.
asio::awaitable<Result<SmtpTarget>> resolve_smtp_target(const EmailNodeSpec& spec, SmtpSecurity security,
                                                        const node_env::HttpEnv& env,
                                                        std::vector<std::string>& secrets) {
    // Order matters: the host is resolved first, then judged as resolved, and the target is built
    // from the judged value. Credentials are resolved only once the host has passed.
    auto host = co_await conn::resolve_conn_refs(env, spec.smtp.host, "smtp host");
    if (!host) co_return fail(std::move(host.error().message));
    // The host judged is the host connected to.
    auto judged = net::check_conn_host(env.host_allowlist, *host, "smtp host");
    if (!judged) co_return fail(std::move(judged.error().message));
    SmtpTarget target{*judged,      spec.smtp.effective_port(security),
                      security,     spec.smtp.effective_timeout_secs(),
                      std::nullopt, std::nullopt};
    if (spec.smtp.username) {
        auto user = co_await conn::resolve_conn_refs(env, *spec.smtp.username, "smtp credentials");
        if (!user) co_return fail(std::move(user.error().message));
        target.username = std::move(*user);
    }
    if (spec.smtp.password) {
        auto password = co_await conn::resolve_conn_refs(env, *spec.smtp.password, "smtp credentials");
        if (!password) co_return fail(std::move(password.error().message));
        // Copied before the move on the next line. From here on the caller's reports mask the
        // password.
        secrets.push_back(*password);
        target.password = std::move(*password);
    }
    co_return target;
}

// What was sent, as reported: secret values rendered into it masked.
nlohmann::json sent_mail_report(const PreparedMail& mail, const std::vector<std::string>& secrets) {
    // Needs the complete `secrets` list, so process calls it after resolve_smtp_target. Addresses
    // are listed in the order to, cc, bcc, as rendered with their names, and attachments as a name
    // and a size, without their content.
    const auto shown = [&](const std::string& text) { return values::redact_with_values(text, secrets); };
    nlohmann::json sent_to = nlohmann::json::array();
    for (const auto* list : {&mail.to, &mail.cc, &mail.bcc})
        for (const auto& address : *list) sent_to.push_back(shown(address));
    nlohmann::json attachments = nlohmann::json::array();
    for (const auto& a : mail.attachments)
        attachments.push_back({{"filename", shown(a.filename)}, {"bytes", a.bytes.size()}});
    return nlohmann::json{
        {"sent_to", std::move(sent_to)}, {"subject", shown(mail.subject)}, {"attachments", std::move(attachments)}};
}

// The send blocks, so it runs on the environment's call threads, which
// other nodes' calls share: a send still queued a little after the
// client's own time-out is given up and never made, and one under way when
// the step is dropped (the invocation's deadline) drops its connection
// rather than finish a mail nobody waits for and a retry sends again.
asio::awaitable<std::optional<SmtpError>> send_on_call_threads(core::BlockingPool& calls, const SmtpTarget& target,
                                                               ComposedMail mail) {
    // Shared by the coroutine and the send, since either can end first.
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    // Holds copies of its own: the thread may still be sending when the coroutine frame, with
    // `target` and `mail` behind it, is gone.
    auto send = [target, mail = std::move(mail), abandon] {
        return smtp_send(target, mail.sender, mail.recipients, mail.bytes, abandon.get());
    };
    // A destructor does the signalling because a dropped step destroys the coroutine at its
    // co_await, and no later line runs.
    struct AbandonUnlessDone {
        std::shared_ptr<std::atomic<bool>> flag;
        bool done = false;
        ~AbandonUnlessDone() {
            if (!done) flag->store(true);
        }
    } guard{abandon};
    // With a time-out of 30 the deadline lies 40 seconds from now, and time spent waiting for a
    // free thread uses it up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(target.timeout_secs + 10);
    // No answer: the wait was given up (its time, or the step dropped), and
    // the guard then stops a send under way.
    auto sent = co_await core::call_blocking_unless_started(calls, deadline, std::move(send));
    // The outer optional tells whether the send gave an answer, the inner one whether that was an
    // error. Any answer, an error included, keeps the guard from raising the flag.
    guard.done = sent.has_value();
    if (!sent) co_return SmtpError{SmtpFailure::network, 0, fmt::format("timed out after {}s", target.timeout_secs)};
    co_return std::move(*sent);
}

records::NodeOutcome pass_mail_frame_on(records::Frame frame) {
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    return records::outcome::Continue{std::move(out)};
}

}  // namespace

Result<std::vector<std::string>> resolve_recipients(const Recipients& recipients, const nlohmann::json& record,
                                                    const node_env::HttpEnv& env) {
    std::vector<std::string> out;
    for (const auto text : recipients.texts()) {
        auto rendered = conn::render_conn_value(text, record, RenderMode::Header, env);
        if (!rendered) return fail(std::move(rendered.error()));
        if (has_line_break(*rendered)) return fail("an address contains a line break");
        std::string_view rest = *rendered;
        for (;;) {
            const auto comma = rest.find(',');
            const auto trimmed = core::trim_unicode(rest.substr(0, comma));
            if (!trimmed.empty()) out.emplace_back(trimmed);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

Result<void> check_reply_to(std::string_view rendered) {
    if (has_line_break(rendered)) return fail("`reply_to` contains a line break");
    return {};
}

EmailNode::EmailNode(EmailNodeSpec spec, SmtpSecurity security, std::shared_ptr<const node_env::HttpEnv> env)
    : spec_(std::move(spec)), security_(security), env_(std::move(env)) {}

// The one way out for failures in process. The message is masked before it is used, so the trace
// and the outcome both carry the masked text; the trace step is added while the frame still owns
// its trace, which then moves into the outcome.
records::NodeOutcome EmailNode::failed(records::Frame frame, std::string message, bool retry,
                                       const std::vector<std::string>& secrets) const {
    message = values::redact_with_values(fmt::format("email node '{}': {}", spec_.id, message), secrets);
    records::trace_node_step(frame, spec_.id, "email", "out", model::TraceStatus::Fail, message);
    if (retry) return records::outcome::Retry{std::move(message), std::move(frame.trace)};
    return records::outcome::Fail{std::move(message), std::move(frame.trace)};
}

asio::awaitable<records::NodeOutcome> EmailNode::process(records::Frame frame, records::StepContext& ctx) const {
    const node_env::HttpEnv& env = *env_;
    std::vector<std::string> secrets;  // resolved credentials, masked wherever the node reports
    const std::vector<std::string> texts = mail_setting_texts(spec_);
    co_await node_env::prefetch_secrets(env, texts);

    const nlohmann::json& record = frame.value.get();
    PreparedMail mail;
    if (auto ok = render_mail_addressing(spec_, record, env, mail); !ok)
        co_return failed(std::move(frame), std::move(ok.error().message), false, secrets);
    if (auto ok = render_mail_bodies(spec_, record, env, mail); !ok)
        co_return failed(std::move(frame), std::move(ok.error().message), false, secrets);
    if (auto ok = collect_attachments(spec_, record, env, mail); !ok)
        co_return failed(std::move(frame), std::move(ok.error().message), false, secrets);
    // The whole message before any connection.
    auto composed = compose_message(mail);
    if (!composed) co_return failed(std::move(frame), std::move(composed.error().message), false, secrets);

    auto target = co_await resolve_smtp_target(spec_, security_, env, secrets);
    if (!target) co_return failed(std::move(frame), std::move(target.error().message), false, secrets);
    // Built before the dry-run branch because both ways use it, and after the target so that the
    // password is masked.
    nlohmann::json result = sent_mail_report(mail, secrets);

    // A dry run records the mail and sends nothing.
    if (ctx.recorder != nullptr) {
        const auto shown = [&](const std::string& text) { return values::redact_with_values(text, secrets); };
        // A dry run has by now rendered, composed and resolved like a real one, so it fails on the
        // same bad input. The bodies are recorded in full but masked, and a body that is not set
        // is recorded as null.
        nlohmann::json effect{{"smtp_host", shown(target->host)},
                              {"message", std::move(result)},
                              {"text", mail.body ? nlohmann::json(shown(*mail.body)) : nlohmann::json(nullptr)},
                              {"html", mail.html ? nlohmann::json(shown(*mail.html)) : nlohmann::json(nullptr)}};
        ctx.recorder->record_sink_effect(spec_.id, "email", std::move(effect));
        records::trace_node_step(frame, spec_.id, "email", "out", model::TraceStatus::Ok,
                                 "dry run: mail not sent (frame passed through unchanged)");
        co_return pass_mail_frame_on(std::move(frame));
    }

    // The error of the send, if there is one, decides the outcome: its kind says whether to retry.
    // This is the only failure in process that can lead to Retry.
    if (auto error = co_await send_on_call_threads(*env.calls, *target, std::move(*composed)))
        co_return failed(std::move(frame), fmt::format("smtp {}: {}", target->host, describe_smtp_error(*error)),
                         smtp_error_retryable(error->kind), secrets);

    // A string or an array has no place for the key and passes on as it came.
    if (frame.value->is_object()) {
        // The value is copied, changed and set back as a whole; an `email_result` already in the
        // record is overwritten.
        nlohmann::json updated = frame.value.get();
        updated["email_result"] = std::move(result);
        frame.value.set(std::move(updated));
    }
    const std::size_t recipients = mail.to.size() + mail.cc.size() + mail.bcc.size();
    records::trace_node_step(frame, spec_.id, "email", "out", model::TraceStatus::Ok,
                             fmt::format("sent to {} recipient(s)", recipients));
    co_return pass_mail_frame_on(std::move(frame));
}

}  // namespace kelm::pipeline::nodes::email
