#include "nodes/email/email_node.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "net/host_allowlist.hpp"
#include "flow/conn/conn_render.hpp"
#include "flow/node_env/prefetch_secrets.hpp"
#include "flow/node_env/thread_mailbox.hpp"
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
    for (std::size_t i = 0; i < text.size(); ++i)
        if (const char c = text[i]; !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                      c == '+' || c == '/' || c == '='))
            return fail(fmt::format("invalid base64 character at offset {}", i));
    if (text.size() % 4 != 0) return fail("invalid base64 length");
    auto bytes = core::base64_decode(text);
    if (!bytes) return fail(std::move(bytes.error()));
    return std::string(bytes->begin(), bytes->end());
}

std::string attachment_content(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return core::to_json_text(value);
}

using SendBox = node_env::ThreadMailbox<std::optional<SmtpError>>;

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

    // 1. Secrets first, so the synchronous renders below find them.
    std::vector<std::string> texts{spec_.from, spec_.subject, spec_.smtp.host};
    if (spec_.body) texts.push_back(*spec_.body);
    if (spec_.html) texts.push_back(*spec_.html);
    for (const auto text : spec_.to.texts()) texts.emplace_back(text);
    co_await node_env::prefetch_secrets(env, texts);

    const nlohmann::json& record = frame.value.get();
    PreparedMail mail;
    // 2-3. Sender and subject.
    auto from = conn::render_conn_value(spec_.from, record, RenderMode::Header, env);
    if (!from) co_return failed(std::move(frame), std::move(from.error().message), false, secrets);
    if (has_line_break(*from)) co_return failed(std::move(frame), "`from` contains a line break", false, secrets);
    mail.from = std::move(*from);
    auto subject = conn::render_conn_value(spec_.subject, record, RenderMode::Header, env);
    if (!subject) co_return failed(std::move(frame), std::move(subject.error().message), false, secrets);
    mail.subject = std::move(*subject);

    // 4-6. Recipients, at most 50 over all three lists.
    auto to = resolve_recipients(spec_.to, record, env);
    if (!to) co_return failed(std::move(frame), std::move(to.error().message), false, secrets);
    if (to->empty()) co_return failed(std::move(frame), "`to` resolved to no recipient", false, secrets);
    mail.to = std::move(*to);
    for (auto [setting, list] : {std::pair{&spec_.cc, &mail.cc}, std::pair{&spec_.bcc, &mail.bcc}}) {
        if (!*setting) continue;
        auto resolved = resolve_recipients(**setting, record, env);
        if (!resolved) co_return failed(std::move(frame), std::move(resolved.error().message), false, secrets);
        *list = std::move(*resolved);
    }
    const std::size_t recipients = mail.to.size() + mail.cc.size() + mail.bcc.size();
    if (recipients > kMaxRecipients)
        co_return failed(std::move(frame), fmt::format("more than {} recipients", kMaxRecipients), false, secrets);

    // 7-8. Reply-to and the bodies.
    if (spec_.reply_to) {
        auto reply_to = conn::render_conn_value(*spec_.reply_to, record, RenderMode::Header, env);
        if (!reply_to) co_return failed(std::move(frame), std::move(reply_to.error().message), false, secrets);
        if (auto ok = check_reply_to(*reply_to); !ok)
            co_return failed(std::move(frame), std::move(ok.error().message), false, secrets);
        mail.reply_to = std::move(*reply_to);
    }
    if (spec_.body) {
        auto body = conn::render_conn_value(*spec_.body, record, RenderMode::Raw, env);
        if (!body) co_return failed(std::move(frame), std::move(body.error().message), false, secrets);
        mail.body = std::move(*body);
    }
    if (spec_.html) {
        auto html = conn::render_conn_value(*spec_.html, record, RenderMode::Html, env);
        if (!html) co_return failed(std::move(frame), std::move(html.error().message), false, secrets);
        mail.html = std::move(*html);
    }

    // 9. Attachments, 10 MiB of decoded bytes at most (inclusive).
    std::size_t total = 0;
    for (const auto& a : spec_.attachments) {
        auto name = conn::render_conn_value(a.filename, record, RenderMode::Header, env);
        if (!name) co_return failed(std::move(frame), std::move(name.error().message), false, secrets);
        if (core::trim_unicode(*name).empty() || name->find_first_of("/\\") != std::string::npos)
            co_return failed(std::move(frame),
                             fmt::format("attachment file name '{}' must be a plain, non-empty name", *name), false,
                             secrets);
        const nlohmann::json* value = values::value_at_path_2(record, a.from);
        if (value == nullptr || value->is_null())
            co_return failed(std::move(frame), fmt::format("attachment '{}': '{}' is not in the record", *name, a.from),
                             false, secrets);
        std::string content = attachment_content(*value);
        if (a.base64.value_or(false)) {
            auto decoded = strict_base64(core::trim_unicode(content));
            if (!decoded)
                co_return failed(
                    std::move(frame),
                    fmt::format("attachment '{}': '{}' is not Base64: {}", *name, a.from, decoded.error().message),
                    false, secrets);
            content = std::move(*decoded);
        }
        total += content.size();
        if (total > kMaxAttachmentBytes)
            co_return failed(std::move(frame),
                             fmt::format("attachments exceed {} MB", kMaxAttachmentBytes / (1024 * 1024)), false,
                             secrets);
        std::string type = attachment_content_type(*name, a.content_type);
        mail.attachments.push_back({std::move(*name), std::move(type), std::move(content)});
    }

    // 10. The whole message before any connection.
    auto composed = compose_message(mail);
    if (!composed) co_return failed(std::move(frame), std::move(composed.error().message), false, secrets);

    // 11-12. Host and credentials.
    auto host = co_await conn::resolve_conn_refs(env, spec_.smtp.host, "smtp host");
    if (!host) co_return failed(std::move(frame), std::move(host.error().message), false, secrets);
    if (auto ok = net::check_conn_host(env.host_allowlist, *host, "smtp host"); !ok)
        co_return failed(std::move(frame), std::move(ok.error().message), false, secrets);
    SmtpTarget target{*host,        spec_.smtp.effective_port(security_),
                      security_,    spec_.smtp.effective_timeout_secs(),
                      std::nullopt, std::nullopt};
    if (spec_.smtp.username) {
        auto user = co_await conn::resolve_conn_refs(env, *spec_.smtp.username, "smtp credentials");
        if (!user) co_return failed(std::move(frame), std::move(user.error().message), false, secrets);
        target.username = std::move(*user);
    }
    if (spec_.smtp.password) {
        auto password = co_await conn::resolve_conn_refs(env, *spec_.smtp.password, "smtp credentials");
        if (!password) co_return failed(std::move(frame), std::move(password.error().message), false, secrets);
        secrets.push_back(*password);
        target.password = std::move(*password);
    }

    // 13. What was sent, as reported: secret values rendered into it masked.
    const auto shown = [&](const std::string& text) { return values::redact_with_values(text, secrets); };
    nlohmann::json sent_to = nlohmann::json::array();
    for (const auto* list : {&mail.to, &mail.cc, &mail.bcc})
        for (const auto& address : *list) sent_to.push_back(shown(address));
    nlohmann::json attachments = nlohmann::json::array();
    for (const auto& a : mail.attachments)
        attachments.push_back({{"filename", shown(a.filename)}, {"bytes", a.bytes.size()}});
    nlohmann::json result{
        {"sent_to", std::move(sent_to)}, {"subject", shown(mail.subject)}, {"attachments", std::move(attachments)}};

    // 14. A dry run records the mail and sends nothing.
    if (ctx.recorder != nullptr) {
        nlohmann::json effect{{"smtp_host", shown(*host)},
                              {"message", std::move(result)},
                              {"text", mail.body ? nlohmann::json(shown(*mail.body)) : nlohmann::json(nullptr)},
                              {"html", mail.html ? nlohmann::json(shown(*mail.html)) : nlohmann::json(nullptr)}};
        ctx.recorder->record_sink_effect(spec_.id, "email", std::move(effect));
        records::trace_node_step(frame, spec_.id, "email", "out", model::TraceStatus::Ok,
                                 "dry run: mail not sent (frame passed through unchanged)");
        std::vector<records::Frame> out;
        out.push_back(std::move(frame));
        co_return records::outcome::Continue{std::move(out)};
    }

    // 15. The send blocks, so it runs on a thread of its own; the wait ends
    // a little after the client's own time-out at the latest.
    const auto executor = co_await asio::this_coro::executor;
    auto box = SendBox::open(executor);
    std::thread([box, target, mail = std::move(*composed)] {
        box->deliver(
            std::make_shared<std::optional<SmtpError>>(smtp_send(target, mail.sender, mail.recipients, mail.bytes)));
    }).detach();
    asio::steady_timer timer(executor, std::chrono::seconds(target.timeout_secs + 10));
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (box->answer->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    box->close();
    std::optional<SmtpError> error;
    if (first.index() == 1)
        error = SmtpError{SmtpFailure::network, 0, fmt::format("timed out after {}s", target.timeout_secs)};
    else
        error = *std::get<0>(first);
    if (error)
        co_return failed(std::move(frame), fmt::format("smtp {}: {}", *host, describe_smtp_error(*error)),
                         smtp_error_retryable(error->kind), secrets);

    // 16. Sent.
    if (frame.value->is_object()) {
        nlohmann::json updated = frame.value.get();
        updated["email_result"] = std::move(result);
        frame.value.set(std::move(updated));
    }
    records::trace_node_step(frame, spec_.id, "email", "out", model::TraceStatus::Ok,
                             fmt::format("sent to {} recipient(s)", recipients));
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    co_return records::outcome::Continue{std::move(out)};
}

}  // namespace kelm::pipeline::nodes::email
