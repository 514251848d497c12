// Finance, insight (SLA, report schedule and mail, SIEM prefix) and line
// assurance checks.
#include <gtest/gtest.h>

#include "config/load/load_test_support.hpp"

namespace kelm::config {
namespace {

using validate_testing::expect_rows;
using validate_testing::outcome;
using validate_testing::Row;

// The tests run short YAML overrides, merged into a minimal valid configuration, through reading
// and validation, and compare the outcome with the exact message or "<passes>". Only one message
// comes back for each case, so an override must satisfy the rules that run before the one it aims
// at. Tables hold the plain cases; single assertions follow where the YAML is put together from
// pieces or where only the start of the message is fixed. An override that cannot be read gives a
// text of its own and so fails the comparison too.
TEST(ValidateFinance, ZonesRangesRoles) {
    // Limits are tested as neighbours, such as 3600 against 3601 and 8760 against 8761, so that an
    // off-by-one shows. The ' Operator' row fixes that a role may have a leading space and a
    // capital letter, and the blank zone row that only spaces count as no zone.
    const Row rows[] = {
        {"zone", "finance: {cases: {digest: {timezone: Asia/Jakarta}}}", "<passes>"},
        {"blank zone", "finance: {cases: {digest: {timezone: '  '}}}", "<passes>"},
        {"unknown zone", "finance: {cases: {digest: {timezone: ' Mars/Olympus '}}}",
         "finance.cases.digest.timezone: `timezone` 'Mars/Olympus' is not an IANA zone like Asia/Jakarta"},
        {"sweep 3600", "finance: {approvals: {sweep_secs: 3600}}", "<passes>"},
        {"sweep 3601", "finance: {approvals: {sweep_secs: 3601}}", "finance.approvals.sweep_secs must be 1-3600"},
        {"sweep 0", "finance: {approvals: {sweep_secs: 0}}", "finance.approvals.sweep_secs must be 1-3600"},
        {"resume 101", "finance: {approvals: {max_resume_attempts: 101}}",
         "finance.approvals.max_resume_attempts must be 1-100"},
        {"resume 0", "finance: {approvals: {max_resume_attempts: 0}}",
         "finance.approvals.max_resume_attempts must be 1-100"},
        {"viewer approves", "finance: {go_live: {approver_role: viewer}}",
         "finance.go_live.approver_role must be operator, editor or admin"},
        {"no role", "finance: {go_live: {approver_role: cfo}}",
         "finance.go_live.approver_role must be operator, editor or admin"},
        {"Operator", "finance: {go_live: {approver_role: ' Operator'}}", "<passes>"},
        {"ttl 0", "finance: {go_live: {ttl_hours: 0}}", "finance.go_live.ttl_hours must be 1-8760"},
        {"ttl 8761", "finance: {go_live: {ttl_hours: 8761}}", "finance.go_live.ttl_hours must be 1-8760"},
        {"ttl 8760", "finance: {go_live: {ttl_hours: 8760}}", "<passes>"},
    };
    // A row that fails does not stop the ones after it, and its name and YAML are printed with the
    // mismatch.
    expect_rows(rows);
}

TEST(ValidateInsight, SlaAndReport) {
    // One message covers four settings, so four rows below share it; the row name tells which
    // setting was broken.
    constexpr std::string_view kSla =
        "insight: insight.sla: flush_secs >= 1, evaluate_secs >= 5, window_minutes >= 1, min_requests >= 1";
    constexpr std::string_view kSchedule = "insight: insight.report.schedule: day_of_month 1..=28, hour 0..=23";
    // Leaves the email mapping open so that each case can add its own sender and recipients.
    constexpr std::string_view kMail = "report: {schedule: {enabled: true}, email: {smtp_host: smtp.example, ";
    // Three mappings are open at the end of this text: insight, report and email. A case that only
    // fills in the mail settings therefore ends in three closing braces.
    const std::string with_mail = std::string("insight: {") + std::string(kMail);
    // The window rows sit on either side of the retention: 48 hours are 2880 minutes, so 2880
    // passes and 2881 does not. The "no mail" row uses day 28, the highest allowed, and reaches
    // the mail rule, which shows that the day was accepted. In the last row an alerts section
    // without email does not count as mail settings.
    const Row rows[] = {
        {"minute retention 0", "insight: {sla: {minute_retention_hours: 0}}",
         "insight: insight.sla: retention must be at least 1 hour / 1 day"},
        {"hour retention 0", "insight: {sla: {hour_retention_days: 0}}",
         "insight: insight.sla: retention must be at least 1 hour / 1 day"},
        {"flush 0", "insight: {sla: {flush_secs: 0}}", kSla},
        {"evaluate 4", "insight: {sla: {evaluate_secs: 4}}", kSla},
        {"window 0", "insight: {sla: {window_minutes: 0}}", kSla},
        {"min requests 0", "insight: {sla: {min_requests: 0}}", kSla},
        {"window 2881", "insight: {sla: {window_minutes: 2881, minute_retention_hours: 48}}",
         "insight: insight.sla.window_minutes is longer than the minute retention"},
        {"window 2880", "insight: {sla: {window_minutes: 2880, minute_retention_hours: 48}}", "<passes>"},
        {"report zone", "insight: {report: {timezone: ' UTC'}}",
         "insight: insight.report.timezone ' UTC' is not an IANA zone"},
        {"day 29", "insight: {report: {schedule: {enabled: true, day_of_month: 29}}}", kSchedule},
        {"day 0", "insight: {report: {schedule: {enabled: true, day_of_month: 0}}}", kSchedule},
        {"hour 24", "insight: {report: {schedule: {enabled: true, hour: 24}}}", kSchedule},
        {"disabled schedule", "insight: {report: {schedule: {enabled: false, day_of_month: 29}}}", "<passes>"},
        {"no mail", "insight: {report: {schedule: {enabled: true, day_of_month: 28}}}",
         "insight: insight.report.schedule needs an SMTP config: set insight.report.email or telemetry.alerts.email"},
        {"alerts without email", "telemetry: {alerts: {}}\ninsight: {report: {schedule: {enabled: true}}}",
         "insight: insight.report.schedule needs an SMTP config: set insight.report.email or telemetry.alerts.email"},
    };
    expect_rows(rows);

    // The report names no recipients either, so the empty list of the mail section is the one in
    // force.
    EXPECT_EQ(outcome(with_mail + "from: 'Kelm <r@example.com>', to: []}}}"),
              "insight: insight.report.schedule has no recipients");
    // Day and hour are left out, so this case also relies on their defaults being in range. The
    // sender here is a bare address, while the case above has a display name.
    EXPECT_EQ(outcome(with_mail + "from: 'r@example.com', to: [a@example.com]}}}"), "<passes>");
    // Report recipients, when given, replace the mail settings' list.
    EXPECT_EQ(outcome(with_mail + "from: r@example.com, to: [bad]}, recipients: [ok@example.com]}}"), "<passes>");
    // The first address is good and the second is not, which shows that the check goes through the
    // list past its first entry. Only the start is compared, because the rest is the mailbox
    // parser's own wording.
    const auto bad_to = outcome(with_mail + "from: r@example.com, to: [a@example.com, 'not a mailbox']}}}");
    EXPECT_TRUE(bad_to.starts_with("insight: insight.report mailbox 'not a mailbox': ")) << bad_to;
    // The recipient has to be valid here, since recipients are checked before the sender and a bad
    // one would hide this message.
    const auto bad_from = outcome(with_mail + "from: 'reports at example', to: [a@example.com]}}}");
    EXPECT_TRUE(bad_from.starts_with("insight: insight.report mailbox 'reports at example': ")) << bad_from;
    // The alert channel's mail settings serve when the report has none.
    EXPECT_EQ(outcome("telemetry: {alerts: {email: {smtp_host: s, from: 'A <a@example.com>', to: [b@example.com]}}}\n"
                      "insight: {report: {schedule: {enabled: true}}}"),
              "<passes>");
}

// The text after "insight.siem: " comes from the SIEM section's own validation. These cases fix
// that it arrives unchanged behind the two prefixes.
TEST(ValidateInsight, SiemMessageIsPrefixed) {
    EXPECT_EQ(outcome("insight: {siem: {enabled: true}}"),
              "insight: insight.siem: enabled but no `sinks` are configured");
    // The YAML gives the sink no name, yet the message is expected to call it syslog-1 besides
    // giving its index.
    EXPECT_EQ(outcome("insight: {siem: {enabled: true, sinks: [{kind: syslog, address: 'c:514', facility: local9}]}}"),
              "insight: insight.siem: sinks[0] (syslog-1): unknown facility 'local9'");
}

// Scanner rows fill in whatever is checked before their target: the id first, then printer or
// line, then the transport, and max_len last.
TEST(ValidateAssurance, ZoneShiftsScanners) {
    // The zone row differs from a real zone only in its capitals, so it fixes that names are
    // matched by case. In the "twice" row the first scanner is complete, because it is checked in
    // full before the second id is seen. The last row leaves out baud and max_len and still
    // passes, so their defaults must not be zero.
    const Row rows[] = {
        {"zone", "assurance: {timezone: europe/berlin}",
         "assurance: assurance.timezone 'europe/berlin' is not an IANA zone"},
        {"blank shift", "assurance: {shifts: [{name: ' ', start: '06:00', end: '14:00'}]}",
         "assurance: assurance.shifts: name ' ' is empty or listed twice"},
        {"sweep 9", "assurance: {sweep_ms: 9}", "assurance: assurance.sweep_ms must be at least 10"},
        {"repeat 0", "assurance: {alert_repeat_every: 0}",
         "assurance: assurance.alert_repeat_every must be at least 1"},
        {"blank scanner", "assurance: {scanners: [{id: '', line: l, transport: {kind: tcp, host: h, port: 1}}]}",
         "assurance: assurance.scanners: id '' is empty or listed twice"},
        {"twice",
         "assurance: {scanners: [{id: s, line: l, transport: {kind: tcp, host: h, port: 1}}, {id: s, line: l, "
         "transport: {kind: tcp, host: h, port: 1}}]}",
         "assurance: assurance.scanners: id 's' is empty or listed twice"},
        {"no target", "assurance: {scanners: [{id: s, transport: {kind: tcp, host: h, port: 1}}]}",
         "assurance: assurance scanner 's': set `printer` and/or `line`"},
        {"tcp port 0", "assurance: {scanners: [{id: s, printer: p, transport: {kind: tcp, host: h, port: 0}}]}",
         "assurance: assurance scanner 's': tcp transport needs host and port"},
        {"tcp blank host", "assurance: {scanners: [{id: s, printer: p, transport: {kind: tcp, host: ' ', port: 9}}]}",
         "assurance: assurance scanner 's': tcp transport needs host and port"},
        {"serial baud 0", "assurance: {scanners: [{id: s, line: l, transport: {kind: serial, path: /dev/x, baud: 0}}]}",
         "assurance: assurance scanner 's': serial transport needs path and baud"},
        {"max_len 0", "assurance: {scanners: [{id: s, line: l, max_len: 0, transport: {kind: serial, path: /dev/x}}]}",
         "assurance: assurance scanner 's': max_len must be non-zero"},
        {"good scanner", "assurance: {scanners: [{id: s, line: l, transport: {kind: serial, path: /dev/x}}]}",
         "<passes>"},
    };
    expect_rows(rows);
}

}  // namespace
}  // namespace kelm::config
