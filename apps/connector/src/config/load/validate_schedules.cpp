// Checks of the settings that run on a clock: finance digests and approval
// sweeps, insight SLA windows and the monthly report with its mail, and line
// assurance shifts and scanners. Time zones are looked up in the IANA
// database as written.
#include <fmt/format.h>

#include <date/tz.h>

#include <set>

#include "assurance/shift_bounds.hpp"
#include "config/load/validate_steps.hpp"
#include "core/text.hpp"
#include "finance/time_of_day.hpp"
#include "iam/role.hpp"
#include "telemetry/mailbox.hpp"

namespace kelm::config::validation {

// Each check here takes the whole configuration, stops at the first broken rule and returns a
// message naming the setting, or an empty result when all its rules hold. They only read the
// configuration and share no state, so the order of rules inside a check decides which message a
// user sees first. Zone names go through one lookup used by the finance, insight and assurance
// checks. Insight and assurance failures pass through small helpers that put the section name in
// front, while finance messages go out as written.
bool is_iana_zone(std::string_view name) {
    if (name.empty()) return false;
    try {
        // The lookup throws for a name the database does not have, and the handler below turns
        // that into a plain false for the callers.
        return date::locate_zone(name) != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

Result<void> check_finance(const AppConfig& c) {
    const auto& f = c.finance;
    // Only whether the time parses matters here; the parsed value is dropped.
    if (!finance::parse_hh_mm(f.cases.digest.time)) {
        return fail(fmt::format("finance.cases.digest.time must be HH:MM (24 h), got '{}'", f.cases.digest.time));
    }
    // An absent or blank zone passes without a lookup. Trimming works on a view for this check
    // alone, so ' Mars/Olympus ' is looked up and quoted as 'Mars/Olympus' while the stored
    // setting stays as it was.
    if (const auto& tz = f.cases.digest.timezone; tz && !core::is_blank(*tz)) {
        const std::string_view zone = core::trim_unicode(*tz);
        if (!is_iana_zone(zone)) {
            return fail(fmt::format(
                "finance.cases.digest.timezone: `timezone` '{}' is not an IANA zone like Asia/Jakarta", zone));
        }
    }
    // Both ends are allowed: 3600 passes, 3601 and 0 are refused.
    if (f.approvals.sweep_secs < 1 || f.approvals.sweep_secs > 3600) {
        return fail("finance.approvals.sweep_secs must be 1-3600");
    }
    if (f.approvals.max_resume_attempts < 1 || f.approvals.max_resume_attempts > 100) {
        return fail("finance.approvals.max_resume_attempts must be 1-100");
    }
    // Two cases share one message: a name that is no role at all, such as cfo, and viewer, which
    // parses but may not approve.
    const auto role = iam::Role::parse(f.go_live.approver_role);
    if (!role || *role == iam::Role::Viewer)
        return fail("finance.go_live.approver_role must be operator, editor or admin");
    if (f.go_live.ttl_hours < 1 || f.go_live.ttl_hours > 8760) return fail("finance.go_live.ttl_hours must be 1-8760");
    return {};
}

Result<void> check_alerts(const AppConfig& c) {
    if (!c.telemetry || !c.telemetry->alerts) return {};
    // The alert rules live in the section's own validate(); this step only puts the setting's path
    // in front of its message.
    if (auto r = c.telemetry->alerts->validate(); !r)
        return fail(fmt::format("telemetry.alerts: {}", r.error().message));
    return {};
}

namespace {

// Many messages already name their setting, so the full text reads "insight: insight.sla: ...".
// The tests compare that exact text, so a change to this prefix breaks them.
Result<void> insight_fail(std::string_view message) {
    return fail(fmt::format("insight: {}", message));
}

// Rules run from the schedule's numbers to the mail settings, then the recipients, then the
// sender. The later steps read the mail settings, so their presence has to be settled first.
Result<void> check_report_schedule(const AppConfig& c) {
    const auto& r = c.insight.report;
    // A schedule that is off is not looked at further, so day_of_month 29 passes while it is
    // disabled.
    if (!r.schedule.enabled) return {};
    // Day 28 is the last one that every month has, February included.
    if (r.schedule.day_of_month < 1 || r.schedule.day_of_month > 28 || r.schedule.hour > 23) {
        return insight_fail("insight.report.schedule: day_of_month 1..=28, hour 0..=23");
    }
    // Borrowed from the configuration, never owned; null after the two branches below means that
    // no mail settings were found.
    const telemetry::EmailAlertConfig* mail = nullptr;
    if (r.email) {
        mail = &*r.email;
    } else if (c.telemetry && c.telemetry->alerts && c.telemetry->alerts->email) {
        // Used only when the report has no mail section at all. The two sections are not merged
        // field by field.
        mail = &*c.telemetry->alerts->email;
    }
    if (!mail) {
        return insight_fail(
            "insight.report.schedule needs an SMTP config: set insight.report.email or telemetry.alerts.email");
    }
    const auto& recipients = r.recipients.empty() ? mail->to : r.recipients;
    if (recipients.empty()) return insight_fail("insight.report.schedule has no recipients");
    for (const auto& address : recipients) {
        if (auto m = telemetry::parse_mailbox(address); !m) {
            return insight_fail(fmt::format("insight.report mailbox '{}': {}", address, m.error().message));
        }
    }
    // The sender comes from the mail settings even when the recipients do not, so it is checked in
    // both cases.
    if (auto m = telemetry::parse_mailbox(mail->from); !m) {
        return insight_fail(fmt::format("insight.report mailbox '{}': {}", mail->from, m.error().message));
    }
    return {};
}

}  // namespace

Result<void> check_insight(const AppConfig& c) {
    const auto& sla = c.insight.sla;
    if (sla.minute_retention_hours == 0 || sla.hour_retention_days == 0) {
        return insight_fail("insight.sla: retention must be at least 1 hour / 1 day");
    }
    if (sla.flush_secs == 0 || sla.evaluate_secs < 5 || sla.window_minutes == 0 || sla.min_requests == 0) {
        return insight_fail("insight.sla: flush_secs >= 1, evaluate_secs >= 5, window_minutes >= 1, min_requests >= 1");
    }
    // Both sides are in minutes: 48 hours keep 2880 minutes, so a window of 2880 passes and 2881
    // fails. The cast comes before the multiplication so that the product is formed in 64 bits.
    if (static_cast<std::uint64_t>(sla.minute_retention_hours) * 60 < sla.window_minutes) {
        return insight_fail("insight.sla.window_minutes is longer than the minute retention");
    }
    // Looked up untrimmed, unlike the finance zone, so ' UTC' is refused. This runs even when the
    // report schedule is off.
    if (!is_iana_zone(c.insight.report.timezone)) {
        return insight_fail(fmt::format("insight.report.timezone '{}' is not an IANA zone", c.insight.report.timezone));
    }
    if (auto r = check_report_schedule(c); !r) return r;
    // Here a returned value is the problem text and an empty one means success, the reverse of the
    // Result checks around it.
    if (auto problem = c.insight.siem.validate()) return insight_fail(fmt::format("insight.siem: {}", *problem));
    return {};
}

namespace {

Result<void> assurance_fail(std::string_view message) {
    return fail(fmt::format("assurance: {}", message));
}

// Expects the caller to have checked the id already, since each message uses it to point at the
// scanner.
Result<void> check_scanner(const assurance::ScannerConfig& s) {
    if (!s.printer && !s.line)
        return assurance_fail(fmt::format("assurance scanner '{}': set `printer` and/or `line`", s.id));
    // A scanner holds one transport at a time, so at most one of these two branches applies and
    // the settings of the other kind are not asked for.
    if (const auto* tcp = std::get_if<printer::TcpTransport>(&s.transport)) {
        if (core::is_blank(tcp->host) || tcp->port == 0) {
            return assurance_fail(fmt::format("assurance scanner '{}': tcp transport needs host and port", s.id));
        }
    } else if (const auto* serial = std::get_if<printer::SerialTransport>(&s.transport)) {
        if (core::is_blank(serial->path) || serial->baud == 0) {
            return assurance_fail(fmt::format("assurance scanner '{}': serial transport needs path and baud", s.id));
        }
    }
    if (s.max_len == 0) return assurance_fail(fmt::format("assurance scanner '{}': max_len must be non-zero", s.id));
    return {};
}

}  // namespace

Result<void> check_assurance(const AppConfig& c) {
    const auto& a = c.assurance;
    if (!is_iana_zone(a.timezone)) {
        return assurance_fail(fmt::format("assurance.timezone '{}' is not an IANA zone", a.timezone));
    }
    // The set holds views into the names in the configuration, which outlives it, so no text is
    // copied.
    std::set<std::string_view> shifts;
    for (const auto& shift : a.shifts) {
        // The blank test comes first, so a blank name is never inserted. Names are compared
        // exactly, so two that differ only in case count as different.
        if (core::is_blank(shift.name) || !shifts.insert(shift.name).second) {
            return assurance_fail(fmt::format("assurance.shifts: name '{}' is empty or listed twice", shift.name));
        }
        auto bounds = assurance::assurance_shift_bounds(shift);
        if (!bounds) return assurance_fail(bounds.error().message);
        // Only equal times are refused on this line; an end earlier than the start gets past it.
        if (bounds->start == bounds->end) {
            return assurance_fail(fmt::format("assurance shift '{}': start and end are the same time", shift.name));
        }
    }
    if (a.sweep_ms < 10) return assurance_fail("assurance.sweep_ms must be at least 10");
    if (a.alert_repeat_every == 0) return assurance_fail("assurance.alert_repeat_every must be at least 1");
    // Kept apart from the shift names, so a scanner id may equal a shift name.
    std::set<std::string_view> scanners;
    for (const auto& s : a.scanners) {
        if (core::is_blank(s.id) || !scanners.insert(s.id).second) {
            return assurance_fail(fmt::format("assurance.scanners: id '{}' is empty or listed twice", s.id));
        }
        if (auto r = check_scanner(s); !r) return r;
    }
    return {};
}

}  // namespace kelm::config::validation
