// Sending a recorded version to a promotion target: build, sign, post, and
// hand the target's answer back. Nothing is stored on this side.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/routes/promotions.hpp"
#include "api/routes/route_mount.hpp"
#include "core/char_cut.hpp"
#include "core/json_text_reader.hpp"
#include "core/text_clean.hpp"
#include "core/utf8.hpp"
#include "engine/executor/executor.hpp"
#include "lookups/lookup_bundle_rows.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "net/http_client.hpp"
#include "release/promotion/build_bundle.hpp"
#include "release/promotion/bundle_signature.hpp"
#include "release/promotion/signing_key.hpp"
#include "release/versions/version_store.hpp"

namespace kelm::api::routes {
namespace {

using release::promotion::clean_label;

constexpr std::chrono::milliseconds kSendTimeout{20'000};
// The target's answer is read up to this; a longer one counts as unread.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
// Counts characters, not bytes, and applies only to answers that are not JSON; a JSON answer goes
// back whole, bounded by kMaxAnswerBytes.
constexpr std::size_t kMaxRemoteTextChars = 2000;

ApiReply http_client_error(const Error& error) { return api_error(500, "http client: " + error.chain()); }

// Gives a callable reader in both cases. Without a store the failure waits until the bundle build
// asks for rows, and comes from the reader.
release::promotion::LookupPageReader lookup_rows() {
    auto store = lookups::lookup_store();
    if (!store) {
        return [](std::string_view, std::uint64_t,
                  const std::optional<std::string>&) -> Result<std::vector<release::LookupRow>> {
            return fail("lookup tables are not available on this instance");
        };
    }
    return lookups::bundle_row_reader(std::move(store));
}

// The answer as JSON when it reads as JSON, else its first 2000 characters.
nlohmann::json remote_of(const std::string& body) {
    // Decoding comes first because nlohmann's default dump throws on invalid UTF-8, and this text
    // ends up in a JSON reply.
    const std::string text = core::utf8_lossy(body);
    // JSON of any kind is accepted here, an array or a bare number too, so send checks is_object()
    // before it looks up members.
    if (auto parsed = core::parse_json_text(text)) return std::move(*parsed);
    return std::string(core::truncate_chars(text, kMaxRemoteTextChars));
}

}  // namespace

std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Each step returns on its own failure and the post comes last, so a reply given before it means
// that the target got nothing. Audit fields are set as soon as their values are known, so a failed
// send still leaves the target, and the version and hash if the bundle was built.
ApiReply PromotionsApi::send(const ApiState& state, AuditCtx* audit, SendBody body) {
    auto release = require_release(state);
    if (!release) return std::move(release.error());
    const auto& settings = (*release)->settings();

    const release::PromotionTarget* target = nullptr;
    // Names match exactly and the first match wins. `target` points into the settings reached
    // through `release`, so `release` has to stay in scope for as long as `target` is used.
    for (const auto& candidate : settings.promotion.targets) {
        if (candidate.name == body.target) {
            target = &candidate;
            break;
        }
    }
    if (target == nullptr) return api_error(400, "unknown promotion target '" + clean_label(body.target) + "'");
    audit_set(audit, "target", target->name);

    auto key = release::promotion::instance_signing_key(settings.data_dir, settings.promotion.key_file);
    if (!key) {
        audit_set(audit, "error", "no signing key");
        return ApiReply{409,
                        nlohmann::json{{"ok", false}, {"error", key.error().chain()}, {"code", "no_signing_key"}}};
    }

    auto engine = require_executor(state);
    if (!engine) return std::move(engine.error());
    // The live version is read even when the body names one, so a send needs an executor in either
    // case. An explicit 0 counts as a version and is not replaced by the live one.
    const std::uint64_t live = (*engine)->flow_state().live()->version;
    const std::uint64_t number = body.version.value_or(live);

    const auto& versions = (*release)->versions();
    if (!versions) return api_error(503, "release management is not initialised");
    // The label is the inbox's although this reads the version history.
    auto stored = versions->get(number);
    if (!stored) return api_error(500, "promotion inbox: " + stored.error().chain());
    // A missing row is the caller's mistake when the caller chose the number (404), but a state of
    // this instance when the number came from the live flow (409).
    if (!*stored) {
        if (body.version) return api_error(404, fmt::format("version {} is not in the history", number));
        return api_error(409, fmt::format("the live version {} has no recorded history row", number));
    }

    release::promotion::PromotionIdentity identity;
    identity.name = settings.promotion_name();
    if (settings.environment) identity.environment = settings.environment->name;
    auto bundle = release::promotion::build_promotion_bundle(identity, **stored, body.include_lookup_data,
                                                             body.include_lookup_data ? lookup_rows() : nullptr);
    if (!bundle) return api_error(422, bundle.error().chain());
    // The note has to be in place before signing below, since the signed copy is made from the
    // bundle as it then stands.
    if (auto message = core::clean_note(body.message)) bundle->source.message = std::move(*message);

    audit_set(audit, "sent_version", number);
    audit_set(audit, "hash", bundle->source.hash);
    audit_set(audit, "include_lookup_data", body.include_lookup_data);

    auto signed_bundle = release::promotion::sign_promotion_bundle(*key, *bundle);
    if (!signed_bundle) return api_error(422, signed_bundle.error().chain());

    net::HttpClientOptions options = net::client_builder();
    options.request_timeout = promotion_seams::promotion_send_timeout().value_or(kSendTimeout);
    // The bearer token must never reach an address the target redirects to.
    options.follow_redirects = false;
    auto client = net::HttpClient::build(std::move(options));
    if (!client) return http_client_error(client.error());

    net::HttpRequest request;
    request.method = "POST";
    request.url = trim_trailing_slashes(target->url) + "/api/promotions";
    request.headers.emplace_back("Content-Type", "application/json");
    if (target->token && !target->token->empty()) request.headers.emplace_back("Authorization", "Bearer " + *target->token);
    request.body = release::promotion::signed_bundle_text(*signed_bundle);
    request.max_body_bytes = kMaxAnswerBytes;
    const net::HttpOutcome outcome = (*client)->send(request);

    int status = 0;
    std::string answer;
    if (outcome.response) {
        status = outcome.response->status;
        answer = outcome.response->body;
    } else if (outcome.status_before_failure != 0) {
        // The target has answered, so it has decided: a body too long, cut
        // off or stalled is an unread body with its status (the client
        // never gives an interim 1xx as one).
        status = outcome.status_before_failure;
    } else {
        audit_set(audit, "error", "target unreachable");
        const std::string reason = outcome.error_text.empty() ? outcome.detail : outcome.error_text;
        return api_error(502, "target '" + target->name + "' unreachable: " + reason);
    }

    // `answer` is empty when only a status was read, so a 201 whose body exceeds 1 MiB still
    // counts as accepted below, with an empty string as `remote`.
    nlohmann::json remote = remote_of(answer);
    audit_set(audit, "remote_status", status);
    if (status >= 200 && status <= 299) {
        if (remote.is_object()) {
            const auto id = remote.find("id");
            // nlohmann's is_number_integer() is also true for unsigned values, so those are tested
            // first: 9223372036854775808 is one above INT64_MAX and is left out of the audit,
            // while 42 is recorded.
            const bool fits = id != remote.end() && (id->is_number_unsigned()
                                                         ? id->get<std::uint64_t>() <= INT64_MAX
                                                         : id->is_number_integer());
            if (fits) audit_set(audit, "remote_id", id->get<std::int64_t>());
        }
        return ApiReply{200, nlohmann::json{{"ok", true},
                                            {"target", target->name},
                                            {"sent_version", number},
                                            {"remote", std::move(remote)}}};
    }
    // A redirect ends up here too, as it is not followed: a 302 is reported as "refused the
    // promotion (302)".
    audit_set(audit, "error", fmt::format("target answered {}", status));
    std::string remote_error;
    if (remote.is_object()) {
        const auto error = remote.find("error");
        if (error != remote.end() && error->is_string()) remote_error = clean_label(error->get<std::string>());
    }
    std::string message = fmt::format("target '{}' refused the promotion ({})", target->name, status);
    if (!remote_error.empty()) message += ": " + remote_error;
    return ApiReply{502, nlohmann::json{{"ok", false}, {"error", std::move(message)}, {"remote", std::move(remote)}}};
}

}  // namespace kelm::api::routes
