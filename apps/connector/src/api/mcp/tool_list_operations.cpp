// The tools from position 41 on, in client order: traces, dead letters,
// reconciliation, cases, approvals, go-live, scripts, events, lookups, mocks,
// examples, packages, interface documents, reports, apps and versions.
#include "api/mcp/args_cases.hpp"
#include "api/mcp/args_catalogue.hpp"
#include "api/mcp/args_dead_letters.hpp"
#include "api/mcp/args_events.hpp"
#include "api/mcp/args_flow.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/tool_list_parts.hpp"

namespace kelm::api::mcp {

// Appends one entry per tool to the caller's vector, so whatever it already holds stays in front
// and the order of the push_back calls is the order of the entries. An entry combines an argument
// type, from which the input schema is built, with a tool name, a description and an effect class.
// Nothing is executed here: the descriptions tell a client which tool to call next, so they form
// the workflow between tools, for example find, correct and then replay a dead letter. Because
// descriptions refer to other tools by name, a renamed tool must also be renamed in the texts that
// mention it. Calling the function twice on one vector would add the tools twice.
void add_operations_tools(std::vector<ToolEntry>& tools) {
    using E = ToolEffect;
    // The template argument decides which inputs the client may send, while the text is only
    // prose, so a changed input needs both edited. Adjacent string literals are joined with
    // nothing between them; the space at the end of each piece keeps words apart.
    tools.push_back(tool_with_input_schema<LimitArgs>("list_traces",
                                                      "Recent sampled pipeline traces (a sample of invocations, with "
                                                      "per-node timing and status). Use get_trace for one.",
                                                      E::Read));
    // Sampling makes absence ambiguous: an invocation may have run normally and have no trace. The
    // text says so to keep a client from reading a failed lookup as a failed flow.
    tools.push_back(tool_with_input_schema<TraceArgs>(
        "get_trace",
        "One sampled invocation's trace by `invocation_id` (from send_ingest or list_traces): each node's input/output "
        "and timing. Only sampled invocations are stored, so a missing trace is not an error in the flow.",
        E::Read));
    // Listing and detail are split to keep rows small: the record documents stay out unless asked
    // for. The default status hides rows already replayed, discarded or superseded, so an empty
    // list means nothing is open, not that nothing ever failed.
    tools.push_back(tool_with_input_schema<DeadLettersArgs>(
        "pipeline_dead_letters",
        "The pipeline dead-letter queue: records a node terminated for good (a refused ERP post, a script error, an "
        "invalid frame at a sink, a missing dedupe key), with the node, the reason, the source it came through and the "
        "replay status. Defaults to `open` rows, newest first; filter by `status`, `source`, `node`, `q`, "
        "`since`/`until`. Rows omit the record documents unless `include_values`; get_dead_letter shows one in full. "
        "Returns `{total, counts:{open,replayed,discarded,superseded}, items}`. Fix the data with edit_dead_letter, "
        "then replay_dead_letter.",
        E::Read));
    // The two record copies matter for the replay choice. `value` belongs to a replay at the
    // failing node and `origin` to one from the source, and each has its own edited counterpart.
    tools.push_back(tool_with_input_schema<DeadLetterIdArgs>(
        "get_dead_letter",
        "One dead letter with everything: the error, the failing `node_id`, the record as that node received it "
        "(`value`) and as the source delivered it (`origin`), any operator corrections (`edited_value`, "
        "`edited_origin`), replay attempts and the audit trail.",
        E::Read));
    // A correction must match the later replay target. Editing `value` and then replaying with the
    // default target `source` would send the `origin` record, so the corrected `value` would not
    // be what enters the flow. Each field takes a whole JSON object, not a patch.
    tools.push_back(tool_with_input_schema<EditDeadLetterArgs>(
        "edit_dead_letter",
        "Correct the record of an OPEN dead letter: send `value` (what the failing node receives on a node replay) "
        "and/or `origin` (what the source delivers on a source replay), each a full JSON object. The original stays; "
        "the correction is stored beside it and the changed paths (before/after) are written to the audit trail. Then "
        "replay_dead_letter.",
        E::Update));
    // The target decides how much work is repeated. If a source fans out to nodes A and B, and A
    // posted but B failed, a replay to `source` runs A again and posts twice, while a replay to
    // `node` starts at B. A failed replay leaves the old row open and adds a new dead letter, so a
    // caller has to look at `result` instead of assuming the row is closed.
    tools.push_back(tool_with_input_schema<ReplayDeadLetterArgs>(
        "replay_dead_letter",
        "Replay an OPEN dead letter through the flow (REAL effects: the record is posted, printed, tallied again). "
        "`to: \"source\"` (default) re-enters the source it came through with the (edited) original record, so every "
        "node runs again; `to: \"node\"` (+ `node`, default the node that failed) re-enters at that node with the "
        "(edited) record it received. The record carries `_replay {dead_letter_id, at}`. Waits for the verdict: "
        "`result` done (the row becomes `replayed`) / failed (the row stays open, a new dead letter supersedes it) / "
        "retry / pending. Prefer `to: \"node\"` when the failing node sits behind a fan-out, so siblings that "
        "succeeded are not repeated.",
        E::Act));
    // Discarding is a final decision about a record and not a deletion at once: the row remains
    // listed for a limited time. It applies to open rows, the same state that edit and replay
    // require.
    tools.push_back(tool_with_input_schema<DiscardDeadLetterArgs>(
        "discard_dead_letter",
        "Discard an OPEN dead letter that will not be replayed (it stays listed as `discarded` for 30 days). Give a "
        "`reason`; it is audited.",
        E::Remove));
    // Shares its argument type with discard_dead_letters, so a field added for one appears in the
    // schema of both. Replays run oldest first and one at a time, which keeps the original order
    // of the records. `confirm_all` covers the call with neither ids nor a filter, which would
    // otherwise select the whole queue by omission.
    tools.push_back(tool_with_input_schema<BulkDeadLettersArgs>(
        "replay_dead_letters",
        "Replay many open dead letters, oldest first, one after the other (REAL effects). Select by `ids` or filter "
        "(`source`, `node`, `q`, `since`, `until`, max 500); with neither, `confirm_all: true` is required. Returns "
        "per-record results and a `done` count.",
        E::Act));
    // Uses the same selection rules as the bulk replay, including the explicit confirmation for an
    // unfiltered call, but it is classed as Remove because the records leave the open queue
    // without being processed.
    tools.push_back(tool_with_input_schema<BulkDeadLettersArgs>(
        "discard_dead_letters",
        "Discard many open dead letters selected by `ids` or filter (max 500); with neither, `confirm_all: true` is "
        "required. Audited with `reason`.",
        E::Remove));
    // Covers single and bulk actions alike, so without `dead_letter_id` the answer mixes the
    // histories of many records.
    tools.push_back(tool_with_input_schema<AuditArgs>(
        "dead_letter_audit",
        "Who did what to dead letters and when: edit (with the changed paths and before/after), replay (target, "
        "result), discard, bulk actions. Newest first; narrow with `dead_letter_id`.",
        E::Read));
    // The list carries totals and exception counts, while the exceptions themselves come from
    // get_reconcile_report. A report can have equal counts on both sides and still not be clean,
    // for instance when one payment is missing on the left and a different one on the right.
    tools.push_back(tool_with_input_schema<ReportsArgs>(
        "list_reconcile_reports",
        "Reconciliation reports produced by `reconcile` nodes (e.g. the daily DOKU/GlobalTix payments vs NetSuite "
        "postings), newest first: name, business day, whether the run was clean, both sides' counts and totals, and "
        "the exception counts (missing_left, missing_right, amount_mismatch). Filter by `name`, `day`, `ok`. "
        "get_reconcile_report has the exceptions.",
        E::Read));
    // Left is the hub side and right the other system in this wording. A payment of 100 tallied by
    // the hub with no booking is `missing_right`; a booking of 100 the hub never saw is
    // `missing_left`; 100 against 90 is an amount mismatch with a difference of 10.
    tools.push_back(tool_with_input_schema<ReportIdArgs>(
        "get_reconcile_report",
        "One reconciliation report with every listed exception (kind, key, left/right amount, difference); `csv: true` "
        "returns the exceptions as CSV text instead. missing_right = the hub saw it but the other system never booked "
        "it; missing_left = booked but the hub never saw it.",
        E::Read));
    // This reads the tallies and not a report, so it is useful before a report exists. A side with
    // no entries for the day would turn every entry of the other side into an exception.
    tools.push_back(tool_with_input_schema<LedgerArgs>(
        "ledger_tally",
        "What the hub-side ledger holds: per ledger, side and business day, the number of entries and their amount "
        "total (written by `ledger` nodes). Use it to check that both sides of a reconciliation are being tallied "
        "before a report is due.",
        E::Read));
    // `active` is a shorthand for two statuses and is also the default, so resolved and ignored
    // cases appear only when asked for. The argument type is shared with case_summary, and
    // bulk_update_cases refers to the same filters in its text.
    tools.push_back(tool_with_input_schema<ListCasesArgs>(
        "list_cases",
        "Exception cases of the reconciliation workbench: every exception of a reconcile report is a case (open, "
        "investigating, resolved, ignored) with assignee, comments and links. Returns `{total, counts, items}`; "
        "`status` is a comma list, `active` (open + investigating, default) or `all`; filter by `ledger` (report name "
        "or a side's ledger), `kind`, `day` / `from` / `to`, `min_amount` / `max_amount`, `assignee` (`unassigned` = "
        "the pool), `q` (key), `min_age_days`; `sort` oldest | newest | amount | updated | day. get_case shows one "
        "with its history and the ledger rows behind it.",
        E::Read));
    tools.push_back(tool_with_input_schema<CaseIdArgs>(
        "get_case",
        "One exception case with comments, the audit log of every change, the ledger rows behind the exception (per "
        "side), the linked dead letter and open dead letters that mention its key, and the linked trace.",
        E::Read));
    // Reuses the list filters so a summary and a list can be compared for the same selection.
    // `status` is in the schema through the shared type but has no influence here, because the
    // answer is itself broken down by status. The age buckets do not overlap: a case of 3 days
    // falls in 2-3, one of 4 days in 4-7 and one of 31 days in the last bucket.
    tools.push_back(tool_with_input_schema<ListCasesArgs>(
        "case_summary",
        "Open work at a glance: counts per status, the ageing buckets of the active cases (0-1, 2-3, 4-7, 8-30, over "
        "30 days), unassigned count, amount at stake and per-report counts. Takes the same filters as list_cases "
        "(status ignored).",
        E::Read));
    // An omitted assignee is meaningful input and not an error: it returns the case to the pool.
    // Assigning a closed case also changes its status, since it is reopened first.
    tools.push_back(
        tool_with_input_schema<AssignCaseArgs>("assign_case",
                                               "Give an active case to somebody (`assignee`; omit or empty returns it "
                                               "to the pool). Closed cases are reopened first. Audited.",
                                               E::Act));
    tools.push_back(tool_with_input_schema<CommentCaseArgs>(
        "comment_case", "Add a comment to a case (kept with its history, audited).", E::Act));
    // The required companions depend on the target status. Resolving as `matched` needs just the
    // resolution, `corrected` also needs a `reference`, and `written_off` needs a `comment`;
    // ignoring needs a `comment` but no resolution.
    tools.push_back(tool_with_input_schema<SetCaseStatusArgs>(
        "set_case_status",
        "Move a case along open -> investigating -> resolved | ignored (reopen with `open`). `resolved` needs "
        "`resolution`: `matched` (checked, nothing to post), `corrected` (a correction was posted; give its "
        "`reference`) or `written_off` (needs a `comment` as the reason). `ignored` needs a `comment`. Audited.",
        E::Act));
    // For these links null and absent differ: null clears a link, whereas leaving a field out does
    // not ask for a change to it.
    tools.push_back(tool_with_input_schema<LinkCaseArgs>(
        "link_case", "Link a case to a dead letter (`dead_letter_id`) and/or a trace (`trace_id`); null clears a link.",
        E::Act));
    // Cases are handled independently, so the call can succeed in part. With 10 matched and 2 of
    // them closed, a comment could come back as 8 updated and 2 entries in `failed`; a client has
    // to read that list and not only the counts.
    tools.push_back(tool_with_input_schema<BulkCasesArgs>(
        "bulk_update_cases",
        "Apply one action (`assign`, `comment` or `status`, with the same fields as the single tools) to many cases: "
        "the listed `ids`, or every case matching `filter` (same filters as list_cases, at most 500). Returns "
        "`{matched, updated, failed:[{id, error}]}`; a closed or unknown case fails alone.",
        E::Act));
    // The default lists pending records oldest first, so the ones waiting longest come up first.
    // `can_decide` is worked out for the caller, which means two users can get different answers
    // for the same row.
    tools.push_back(tool_with_input_schema<ListApprovalsArgs>(
        "list_approvals",
        "Records parked by `approve` nodes until a person decides: `{total, counts, items}` (title, summary, amount, "
        "node, role / users who may decide, `can_decide` for you, expiry, resume state). `status` is a comma list of "
        "pending, approved, rejected, timed_out, or `all` (default pending, oldest first).",
        E::Read));
    tools.push_back(tool_with_input_schema<ApprovalIdArgs>(
        "get_approval", "One approval with the parked record (masked), decision details and the resume state.",
        E::Read));
    // Approving lets the parked record travel on, so it can reach an external system. Holding a
    // valid login is not enough: the right to decide comes from the node's role or its list of
    // users. The type is shared with reject_approval.
    tools.push_back(tool_with_input_schema<DecideApprovalArgs>(
        "approve_approval",
        "Approve a pending approval: the record continues from the node after its `approve` node with `_approval {by, "
        "at, comment}`. You must hold the node's role (or be named in its `users`); 403 `not_an_approver` otherwise. "
        "Audited.",
        E::Act));
    // The shared argument type also serves approvals, where the comment is not described as
    // required, so the need for a reason is stated in the text here. A rejected record is not
    // dropped; it leaves through the `error` port and runs whatever is wired there.
    tools.push_back(tool_with_input_schema<DecideApprovalArgs>(
        "reject_approval",
        "Reject a pending approval (`comment` = the reason, required): the record leaves by the approve node's `error` "
        "port. Same role rule as approve_approval. Audited.",
        E::Act));
    // The decision itself is not changed, only the continuation is queued again. After an
    // interruption it is unknown whether the next node already ran, so a blind resume could post
    // the same record twice.
    tools.push_back(tool_with_input_schema<ApprovalIdArgs>(
        "resume_approval",
        "Put a decided approval whose resume `failed` or was `interrupted` (the connector stopped while the record was "
        "being resumed) back in the queue. Check the target system first: the record may already have passed the next "
        "node.",
        E::Act));
    // Lists the origin of each mode because a mode held in a variable is changed through the
    // go-live request, while a fixed one is part of the node.
    tools.push_back(tool_with_input_schema<NoArgs>(
        "posting_status",
        "Every http / soap node with its posting mode (`live` | `read_only` | `sandbox_only`), where the mode comes "
        "from (variable, fixed, environment), the go-live sign-off behind a live mode, any open request, and "
        "`unapproved_live` when a gated node posts live without an approved request. Also who may approve (role / "
        "users).",
        E::Read));
    // Creates a request and leaves the variable as it is. The switch takes two people, since the
    // approver must be someone other than the requester.
    tools.push_back(tool_with_input_schema<RequestGoLiveArgs>(
        "request_go_live",
        "In a protected environment: ask to switch a posting-mode variable (`var`, a `${var:NAME}` used as an http "
        "node's `mode`) to `live` (`value`), with a `reason`. Nothing changes until a designated approver other than "
        "you approves (approve_go_live). Requires the editor role.",
        E::Create));
    // Takes effect immediately, with no separate deploy step: nodes whose mode comes from the
    // variable post for real from then on.
    tools.push_back(tool_with_input_schema<DecideGoLiveArgs>(
        "approve_go_live",
        "Approve a go-live request: the variable is set to live NOW. You must be a designated approver (the configured "
        "role or a named user) and not the requester. Audited.",
        E::Act));
    tools.push_back(tool_with_input_schema<DecideGoLiveArgs>(
        "reject_go_live", "Reject a go-live request (`comment` = the reason, required). Same approver rule. Audited.",
        E::Act));
    // A different queue from pipeline_dead_letters: these are payloads on their way to the cloud,
    // not records that failed in a node. A 422 ends up here, whereas 408, 409 and 429 do not count
    // as permanent rejections.
    tools.push_back(tool_with_input_schema<PushDeadArgs>(
        "push_dead_letters",
        "Payloads the cloud permanently rejected (HTTP 4xx other than 408/409/429) and the connector parked: `{total, "
        "count, items}` with the payload and error. Fix the cause, then replay_push_dead.",
        E::Read));
    // Leaving out `ids` means all parked payloads, and this tool has no `confirm_all` step like
    // the bulk dead-letter tools. Replaying before the cause is fixed would send the same payloads
    // to the same rejection.
    tools.push_back(tool_with_input_schema<ReplayArgs>(
        "replay_push_dead",
        "Put dead-lettered push payloads back on the push queue (the listed `ids`, or ALL when omitted) so they are "
        "sent again. Real deliveries to the cloud endpoint. Returns `{replayed}`.",
        E::Act));
    // `valid` means the script compiles and says nothing about its results on data, which is why
    // the text sends the client on to test_flow.
    tools.push_back(tool_with_input_schema<ScriptArgs>(
        "validate_script",
        "Compile a transform script in the sandbox without running a flow: `backend` js (default; define `function "
        "transform(record)` returning the record, an array, or null to drop) or dsl. Returns `{valid}` or "
        "`{valid:false, error}` with the position. Use it while writing scripts; test_flow then runs them on a record.",
        E::Read));
    // Producers and consumers are listed with each type so that the effect of a schema change can
    // be judged before upsert_event_type is called.
    tools.push_back(tool_with_input_schema<NoArgs>(
        "list_event_types",
        "The business-event catalogue: every event type (name, title, description, owner, version, origin "
        "default|custom|override, JSON Schema, example) with `producers` (flow `event` nodes that emit it) and "
        "`consumers` (flow `validate` nodes that check it, with the flow and the source `match` feeding them), plus "
        "the shared `envelope` schema {event_id, type, source, occurred_at, subject, correlation_id, data}. Look here "
        "before building an `event` or `validate` node: their `event_type` / `schema` must be a catalogue name.",
        E::Read));
    tools.push_back(tool_with_input_schema<EventTypeNameArgs>(
        "get_event_type",
        "One event type by name (e.g. payment.confirmed) with schema, example, producers and consumers.", E::Read));
    // A new schema reaches running validate nodes without a deploy, so tightening one can make
    // them refuse records they accepted a moment ago. The name needs a dot: `payment.confirmed`
    // fits, `payment` does not. An example that does not match the schema is an error as well.
    tools.push_back(tool_with_input_schema<UpsertEventTypeArgs>(
        "upsert_event_type",
        "Add a custom event type or override a shipped default: `name` (lower-case words joined by dots, at least one "
        "dot), `description`, `owner` (accountable team) and `schema` (a JSON Schema object for the event's `data`; "
        "self-contained, no remote $ref); optional `title`, `object`, `version`, `example` (must match the schema). "
        "Saved as <data_dir>/events/<name>.json and applied to running validate nodes at once. Refused with the reason "
        "when the schema does not compile.",
        E::Update));
    // What gets checked depends on the shape of the record. For an envelope the schema is applied
    // to `data` and not to the wrapper, and the envelope's `type` must agree with `name`; with
    // `path` the caller picks the part instead.
    tools.push_back(tool_with_input_schema<ValidateRecordArgs>(
        "validate_event_record",
        "Check a JSON `record` against an event type's schema without running a flow: `{valid, errors:[{path, "
        "message}]}`. A record that is an event envelope is checked by its `data` (its `type` must equal `name`); "
        "`path` selects a sub-document instead. Use it to see why a webhook record would be quarantined by a validate "
        "node.",
        E::Read));
    tools.push_back(tool_with_input_schema<NoArgs>(
        "export_asyncapi",
        "The event catalogue as an AsyncAPI 3.0 document (one channel + message per event type, owners, send/receive "
        "operations naming the flow nodes): the open-format export of the event schemas.",
        E::Read));
    // Holds just the events that passed through a storage sink. An event that was emitted but
    // never routed to such a sink is absent here, so an empty answer does not prove it was not
    // produced.
    tools.push_back(tool_with_input_schema<EventLogArgs>(
        "event_log",
        "Business events that reached a `sink` node targeting `storage` (history in events.db, 90 days), newest first, "
        "filtered by `type`, `subject`, `correlation_id`, `source`, `from`/`to` (RFC 3339), `limit` (max 500, default "
        "100).",
        E::Read));
    tools.push_back(tool_with_input_schema<NoArgs>(
        "list_lookup_tables",
        "Lookup tables (QRV-maintained code lists such as outlets / parks / cost_centres, and cross-reference tables "
        "such as xref_guest / xref_item / xref_vendor): kind, owner, columns, entry count and `referenced_by` (the "
        "flow `lookup` nodes using each).",
        E::Read));
    // `total` lets a client page without guessing. With 450 entries and the default limit, offsets
    // 0, 200 and 400 return 200, 200 and 50 rows; the order by key keeps the pages consistent.
    tools.push_back(tool_with_input_schema<LookupEntriesArgs>(
        "get_lookup_entries",
        "Entries of a lookup table (`key` and its column `values`), ordered by key; `q` searches keys and values; "
        "`limit` max 1000 (default 200), `offset` pages. Returns `{total, entries}`.",
        E::Read));
    // Gives the answer a node would get, without running a flow. In a cross-reference table the
    // system is part of the key, so the bare id alone would not be found.
    tools.push_back(
        tool_with_input_schema<ResolveLookupArgs>("resolve_lookup",
                                                  "What a flow `lookup` node would find for `key` in `table`: `{found, "
                                                  "values?}`. Cross-reference keys are `{system}:{id}`.",
                                                  E::Read));
    // The ellipsis characters in this and some later texts are not ASCII, so the file has to keep
    // its encoding for them to reach the client intact.
    tools.push_back(tool_with_input_schema<NoArgs>(
        "list_mocks",
        "Mock services (DX-06) defined in the flow's `mocks` object or mocks.json: endpoints (method, path, responses, "
        "fault), call counts, `public` flag and the full `definition`. A node with `mock: true` (+ optional "
        "`mock_service`) on an `http` / `soap` / `sftp` node answers from one of them instead of the real system; "
        "refused in a protected environment. Served at /mock/{name}/… for other callers (needs the API token unless "
        "`public: true`).",
        E::Read));
    tools.push_back(tool_with_input_schema<ListExamplesArgs>(
        "list_examples",
        "Example flows shipped with the connector (the editor's Examples gallery): `id`, `title`, `audience` (plant, "
        "business, both), `purpose`, the node types used, what each needs (sources, config, secrets, mock services), "
        "its `inputs` (key, label, kind, default) and how far it runs on its own (`runs.mode`: ready = runs as soon as "
        "deployed, dry-run = Test on a sample, setup = needs Postgres / SMTP). Filter with `audience`. Pick one, then "
        "call get_example.",
        E::Read));
    // Template and rendered form are not interchangeable: the template still contains placeholders
    // and suits reading, while the rendered flow can be added to a draft. The prefix keeps ids
    // unique, so with prefix `demo` two examples that both have a node of the same id would clash,
    // and with their own ids as prefixes they do not.
    tools.push_back(tool_with_input_schema<GetExampleArgs>(
        "get_example",
        "One example flow. Without `render` it is the template (the flow document still has {{KEY}} placeholders). "
        "With `render: true` the placeholders are replaced by `values` (input key -> text; missing keys take the "
        "default), every node / edge / flow id gets `prefix` (default the example id) so it can be added to a draft "
        "without clashes, and `mock` (default true) points the example's external calls at its bundled mock services. "
        "The result has `flow` (feed it to the draft tools: upsert_nodes / connect, or PUT /api/flow), `mocks` "
        "(definitions to install with PUT /api/mocks/{name}), `lookups`, `app` (PUT /api/apps/{id}), `needs`, a sample "
        "record under `try` (use it with the flow test) and the `secrets` it reads. Rendering deploys nothing.",
        E::Read));
    tools.push_back(tool_with_input_schema<ListPackagesArgs>(
        "list_packages",
        "Installable packages (the community-node equivalent): `installed` (name, version, trust "
        "official|trusted|unsigned|unknown_signer, `warning` for an unverified one, what each adds: sub-flows with the "
        "`ref` to put in a `subflow` node's `calls` (`pkg:<name>/<id>`), examples, app templates, OpenAPI spec names "
        "for http nodes, event types), `palette` (every installed sub-flow) and the `policy` (allow_unsigned, "
        "catalogue_url). With `catalogue: true` it also fetches the catalogue (packages.catalogue_url) with "
        "`installed_version` / `update_available` per entry; an offline instance has none.",
        E::Read));
    // An installed package is replaced only when `upgrade` is set. The upgrade check looks at
    // deployed flows, so a new version that drops a sub-flow still in use is refused and does not
    // break them.
    tools.push_back(tool_with_input_schema<InstallPackageArgs>(
        "install_package",
        "Install a package from the catalogue by `name` (+ optional `version`; an installed one is upgraded when "
        "`upgrade` is true). Admin only, audited. The package must be signed by KelmCo or a trusted publisher unless "
        "packages.allow_unsigned is on (then `warnings` says so). Refused with the reason on a bad signature, an "
        "kelm-loom older than `requires`, a name that already exists, or (upgrade) a deployed flow that uses something "
        "the new version drops. Its sub-flows are then callable as `subflow` nodes with `calls: \"pkg:<name>/<id>\"`.",
        E::Create));
    // The in-use check protects deployed flows, and its answer lists the nodes to change before
    // trying again. Apps that a user has edited survive the removal.
    tools.push_back(tool_with_input_schema<PackageNameArgs>(
        "uninstall_package",
        "Uninstall a package by name. Refused (409 `in_use`, listing the nodes) while a deployed flow still calls one "
        "of its sub-flows, uses its OpenAPI specs or its event types. Apps it created are removed unless you edited "
        "them. Admin only, audited.",
        E::Remove));
    tools.push_back(tool_with_input_schema<MockCallsArgs>(
        "mock_calls",
        "The recorded calls of mock services, newest first: node, method, path, request / response body, matched "
        "endpoint, fault, status. Use it to check what a flow sent to the mock.",
        E::Read));
    // Classed as ReadExternal, unlike the other reading tools here, since `url` makes the
    // connector fetch a document. The sample node is JSON inside a C++ literal, so its quotes are
    // escaped; `${id}` and `${secret:p}` are plain text to C++ and reach the client as written.
    tools.push_back(tool_with_input_schema<ImportWsdlArgs>(
        "import_wsdl",
        "Read a WSDL 1.1 (`wsdl` text or `url`): every operation with SOAPAction, SOAP version, endpoint and a `body` "
        "skeleton with ${field} placeholders for a `soap` node. A `soap` node: "
        "{\"type\":\"soap\",\"url\":…,\"action\":…,\"version\":\"1.1\",\"body\":\"<ns:Op "
        "xmlns:ns=…>${id}</ns:Op>\",\"wsse\":{\"username\":\"u\",\"password\":\"${secret:p}\"}}; a SOAP Fault fails "
        "the node, 5xx / transport errors retry; values are XML-escaped, ${xml:field} inserts a well-formed fragment.",
        E::ReadExternal));
    tools.push_back(tool_with_input_schema<PublishedOpenapiArgs>(
        "get_published_openapi",
        "The OpenAPI 3.1 document of every HTTP interface this connector exposes, generated from the live "
        "configuration: signed webhooks (`POST /api/hooks/{name}` with the signature scheme under `security`), ingest "
        "keys, `app:` actions and data sources of published apps, mock services and the management API (each operation "
        "carries `x-required-role`). Request schemas come from the event catalogue where a `validate` node is "
        "reachable from the source. Large: filter with `path_prefix` (e.g. `/api/hooks`) and/or `tag` (Webhooks, "
        "Ingest keys, App actions, App data sources, Mock services, Flow and releases, …). The same document is at GET "
        "/api/openapi/published (+ .yaml).",
        E::Read));
    tools.push_back(tool_with_input_schema<SlaHealthArgs>(
        "get_sla_health",
        "Health dashboard data: per flow and per external system (http / soap host, sink, printer) the runs, errors, "
        "retries, availability %, avg / p50 / p95 / p99 / max latency in ms and sparkline series over `range` (1h, 6h, "
        "24h default, 7d, 30d, 90d), the SLA state of each flow (`ok`, `breach`, `idle`, `no_target`; targets are "
        "`sla: {latency_p95_ms, success_rate}` on a flow tab) and the open SLA incidents.",
        E::Read));
    // The current month is the default and is still running, so its figures change between calls.
    // `part` matters for csv, because one CSV table cannot hold the differently shaped sections.
    tools.push_back(tool_with_input_schema<MonthlyReportArgs>(
        "get_monthly_report",
        "The monthly service report: availability, volume, errors, per-flow and per-system tables, SLA breaches and "
        "the alerts raised, for `month` (YYYY-MM, default the current month, in progress). `format` json (default), "
        "html (a self-contained page) or csv (with `part`: flows, systems, daily, breaches, incidents). Totals are the "
        "sum of the stored hour buckets.",
        E::Read));
    tools.push_back(tool_with_input_schema<NoArgs>(
        "siem_status",
        "SIEM / monitoring export (insight.siem): the configured sinks (syslog RFC 5424, Splunk HEC, Elastic bulk, "
        "webhook), streams exported (audit, alerts, logs), queue depth and the sent / failed / retried / dropped "
        "counters per sink, last error.",
        E::Read));
    // Delivery is keyed on path, size and modification time together. Polling again skips an
    // unchanged file, but a file rewritten with a new modification time counts as new and is
    // delivered once more.
    tools.push_back(tool_with_input_schema<PollSourceArgs>(
        "poll_source",
        "Poll a deployed `sftp:{id}` / `imap:{id}` source now and return the report (files / mails seen, delivered, "
        "failed, retry, notes). sftp sources need a pinned `host_key` (SHA256:…); files are delivered once per (path, "
        "size, mtime) and then archived or deleted.",
        E::Act));
    // `kind` can be set just at creation, so a wrong choice is not repaired by a second call. The
    // name pattern allows 1 to 63 characters and must start with a lower-case letter or digit:
    // `xref_guest` fits, `_guest` and `Outlets` do not.
    tools.push_back(tool_with_input_schema<UpsertLookupTableArgs>(
        "upsert_lookup_table",
        "Create a lookup table or update its description / owner / columns. `kind` is `codelist` or `xref` (fixed once "
        "created). Name: [a-z0-9][a-z0-9_-]{0,62}. A `lookup` node needs its table to exist and to carry the columns "
        "its `set` copies.",
        E::Update));
    // Replacement works per entry and not per column. If a key holds {a:1, b:2} and is sent again
    // with {a:3}, the stored values become {a:3} and b is gone, so a client must send all columns
    // it wants to keep.
    tools.push_back(tool_with_input_schema<UpsertLookupEntriesArgs>(
        "upsert_lookup_entries",
        "Insert or replace entries of a lookup table: `entries` [{key, values:{column: string|number|boolean|null}}] "
        "(max 5000; each entry's values replace the stored ones; new columns are added to the table). Applies to "
        "running flows at once. For bulk loads use import_lookup_csv.",
        E::Update));
    // Running flows are affected through their `on_missing` setting, so removing a key can change
    // where records go and not just what the table shows.
    tools.push_back(tool_with_input_schema<DeleteLookupEntriesArgs>(
        "delete_lookup_entries",
        "Delete entries of a lookup table by `keys`. Flow `lookup` nodes then treat those keys as missing (their "
        "`on_missing` applies).",
        E::Remove));
    // With keys A and B stored and a file holding B and C, merge ends with A, B and C, while
    // replace ends with B and C and reports one deletion. The dry run is the default, so a call
    // that leaves out `dry_run` changes nothing however complete its report looks. One bad line
    // stops the whole import.
    tools.push_back(tool_with_input_schema<ImportLookupArgs>(
        "import_lookup_csv",
        "Import CSV text into a lookup table: header row, the column named `key` (else the first) is the key, the "
        "others are text value columns; separator , ; or tab is detected. `mode` merge (default: add / update, keep "
        "other keys and columns) or replace (table = file). All-or-nothing; `dry_run` defaults to TRUE and only "
        "reports {rows, created, updated, deleted, errors:[{line, message}]}; pass dry_run:false to apply.",
        E::Update));
    tools.push_back(tool_with_input_schema<NoArgs>(
        "list_apps",
        "Apps (operator / business web apps defined as JSON, served at /apps/{slug}): id, slug, title, published, "
        "whether the draft differs from the published copy (`dirty`), revisions. Needs the editor role to see drafts; "
        "lower roles list only the published apps they may open.",
        E::Read));
    tools.push_back(tool_with_input_schema<AppIdArgs>(
        "get_app",
        "One app with its `draft` and `published` definitions (JSON, see read_docs `apps` for the schema: `sources`, "
        "`actions`, `collections`, `pages[].components[]`, `${path}` templates, `roles`).",
        E::Read));
    // Takes the full definition, so parts left out are not merged in from the previous draft.
    // Errors block the save and warnings do not, since an app may be drafted before the flow it
    // calls is deployed.
    tools.push_back(tool_with_input_schema<UpsertAppArgs>(
        "upsert_app",
        "Create or update the DRAFT of an app from a full definition `app` ({id, title, roles, collections, sources, "
        "actions, pages[]}). Validated on the server: a bad component type, source / action / collection reference, "
        "role or template is refused with `errors:[{path, message}]` (HTTP 422) and nothing is saved; `warnings` (e.g. "
        "no deployed flow source `app:{id}/{flow}` yet) do not block. `if_rev` guards against a concurrent edit. Users "
        "see the change only after publish_app.",
        E::Update));
    // Validates again although saving already did, because what the draft refers to may have
    // changed since. The swap is atomic, so a user gets the old or the new definition and never a
    // mixture.
    tools.push_back(tool_with_input_schema<AppIdArgs>(
        "publish_app",
        "Publish the draft of an app: validates it again and swaps it in atomically as the definition users run at "
        "/apps/{slug}. No build, effective for the next request. Audited.",
        E::Update));
    // Versions are immutable, so a rollback shows up as a further entry with `rollback_of` set and
    // does not shorten the list.
    tools.push_back(tool_with_input_schema<ListVersionsArgs>(
        "list_versions",
        "Version history of this instance, newest first: every successful deploy is an immutable version `{number, "
        "deployed_at, actor, message, kind (deploy|rollback|promotion|import|baseline), hash, nodes, edges, "
        "rollback_of, source}`. `current` is the live number. Use diff_versions to see what a version changed and "
        "rollback to return to one.",
        E::Read));
    tools.push_back(
        tool_with_input_schema<VersionArgs>("get_version",
                                            "One version with its full flow document, the user-defined event types and "
                                            "the lookup-table schemas it was deployed with.",
                                            E::Read));
    // Cosmetic changes are marked separately so that a node that was merely moved on the canvas is
    // not mistaken for a change in behaviour.
    tools.push_back(tool_with_input_schema<DiffVersionsArgs>(
        "diff_versions",
        "What changed between two versions (`to` defaults to the live flow): nodes added / removed / changed with "
        "field-level before and after (`changes:[{field, from, to, cosmetic}]`, `layout_only` = only the position "
        "moved), edges, flows (tabs), catalogue and lookup changes, and a `summary` of counts.",
        E::Read));
    // Numbers keep rising: with version 7 live, rolling back to 5 creates version 8 with the flow
    // document of 5. The old document is compiled against today's variables, so one that once
    // deployed can be refused now. Event types or lookup tables added since then stay in place,
    // and `if_version` stops the call when somebody deployed in the meantime.
    tools.push_back(tool_with_input_schema<RollbackArgs>(
        "rollback",
        "Redeploy version `number` as a NEW version (the old one stays in the history): its flow document becomes live "
        "again and its event types and lookup-table schemas are re-applied (nothing is deleted). Allowed in a "
        "protected environment. Fails with 422 when that document no longer compiles here (e.g. an undefined "
        "`${var:NAME}`), 409 on a stale `if_version`. Returns `{version, rolled_back_from, warnings}`.",
        E::Update));
}

}  // namespace kelm::api::mcp
