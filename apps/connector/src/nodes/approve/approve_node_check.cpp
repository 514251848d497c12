/*
 * Turns the written settings of an approve node into the prepared form that ApproveNode works
 * with, or into an error message. Settings are checked in a fixed order and the first bad one ends
 * the check, so later mistakes show up only once it is corrected. Records are not involved here:
 * paths and templates are checked for form, and whether a record has the named fields is found out
 * when it is parked.
 */
#include "nodes/approve/approve_node_check.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/model/setting_checks.hpp"
#include "nodes/dedupe/dedupe_ttl.hpp"
#include "flow/values/amount.hpp"

namespace kelm::pipeline::nodes::approve {

namespace {

// A duration in milliseconds, worded for the setting `name`. Only the
// leading setting name is replaced: the quoted text stays as the user wrote it.
Result<std::optional<std::uint64_t>> approve_duration_ms(std::string_view name, const std::optional<core::Ttl>& ttl) {
    // An absent setting is a success without a value, not an error. A given one is read in seconds
    // and returned in milliseconds, so 90 seconds become 90000.
    if (!ttl) return std::optional<std::uint64_t>{};
    auto secs = dedupe::parse_dedupe_ttl(*ttl);
    if (!secs) {
        constexpr std::string_view kTtl = "`ttl`";
        std::string message = std::move(secs.error().message);
        // The duration parser is shared with the dedupe node and words its errors for `ttl`, so a
        // bad timeout would otherwise name a setting the user never wrote.
        if (message.starts_with(kTtl)) message.replace(0, kTtl.size(), fmt::format("`{}`", name));
        return fail(std::move(message));
    }
    // At most 366 days: far inside 64 bits in milliseconds.
    return std::optional<std::uint64_t>(*secs * 1000);
}

// The prefix brings its own backquotes and colon, so the callers decide how the setting is named
// in the error.
Result<std::optional<std::string>> optional_path(std::string_view prefix, const std::optional<std::string>& text) {
    auto path = model::given_text(text);
    if (!path) return std::optional<std::string>{};
    if (auto r = model::check_field_path(prefix, *path); !r) return fail(std::move(r.error()));
    return std::optional<std::string>(*path);
}

}  // namespace

// Fills a local result and returns it only at the end, so a caller never gets partly checked
// settings.
Result<PreparedApproveSettings> check_approve_node(const ApproveNodeSpec& spec) {
    PreparedApproveSettings out;
    if (auto role = model::given_text(spec.role)) {
        auto parsed = iam::Role::parse(*role);
        // Deciding changes what happens to a record: viewers may not.
        if (!parsed || *parsed == iam::Role::Viewer)
            return fail(fmt::format("`role` must be operator, editor or admin (got '{}'): deciding is a write", *role));
        out.role = *parsed;
    }

    // Blank entries are skipped, the length limit applies to the trimmed name, and duplicates are
    // kept.
    for (const auto& user : spec.users) {
        auto name = core::trim_unicode(user);
        if (name.empty()) continue;
        if (model::text_chars(name) > kMaxApproveUserChars) return fail("`users` entries are at most 120 characters");
        out.users.emplace_back(name);
    }

    auto key = model::parse_optional_template("key", spec.key);
    if (!key) return fail(std::move(key.error()));
    // With a fixed key, the first parked record would make the store answer "already waiting" for
    // the following ones, and those would be dropped.
    if (*key && (*key)->placeholder_count() == 0)
        return fail("`key` has no ${path} placeholder: every record would share one key");
    out.key = std::move(*key);

    if (auto when = model::given_text(spec.when)) {
        // The user writes only the condition; the keyword is put in front here, so a text X is
        // compiled as "when X".
        auto program = dsl::dsl_compile(fmt::format("when {}", *when));
        if (!program) return fail(fmt::format("`when`: {}", program.error().message));
        out.condition = std::move(*program);
    }

    auto timeout = approve_duration_ms("timeout", spec.timeout);
    if (!timeout) return fail(std::move(timeout.error()));
    out.timeout_ms = *timeout;
    auto escalate = approve_duration_ms("escalate_after", spec.escalate_after);
    if (!escalate) return fail(std::move(escalate.error()));
    out.escalate_after_ms = *escalate;
    // Compared only when both are given, so an escalation without a timeout is accepted. Equal
    // values are refused too: 3600000 against 3600000 fails, 3599000 passes.
    if (out.timeout_ms && out.escalate_after_ms && *out.escalate_after_ms >= *out.timeout_ms)
        return fail("`escalate_after` must be shorter than `timeout`");

    auto amount = optional_path("`amount`: ", spec.amount);
    if (!amount) return fail(std::move(amount.error()));
    out.amount_path = std::move(*amount);
    auto currency_path = optional_path("`currency_path`: ", spec.currency_path);
    if (!currency_path) return fail(std::move(currency_path.error()));
    out.currency_path = std::move(*currency_path);

    if (auto currency = model::given_text(spec.currency)) {
        // The normalized code is what gets stored; park uses it when the record supplies no
        // currency of its own.
        out.currency = values::normalize_currency_code(*currency);
        if (!out.currency)
            return fail(fmt::format("`currency` must be a three-letter ISO 4217 code like USD (got '{}')", *currency));
    }

    // Title and summary may be fixed texts, unlike the key, because nothing is matched on them
    // here.
    auto title = model::parse_optional_template("title", spec.title);
    if (!title) return fail(std::move(title.error()));
    out.title = std::move(*title);
    auto summary = model::parse_optional_template("summary", spec.summary);
    if (!summary) return fail(std::move(summary.error()));
    out.summary = std::move(*summary);
    return out;
}

}  // namespace kelm::pipeline::nodes::approve
