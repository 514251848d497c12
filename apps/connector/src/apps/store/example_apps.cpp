/*
 * Holds three complete example apps as JSON text and hands them out as parsed documents. The texts
 * are private to this file, and the function at the end is the way to them: it parses them anew on
 * each call and keeps nothing between calls. Nothing here validates or stores a definition;
 * parsing proves only that the text is JSON. Inside a text the parts refer to each other by plain
 * names (pages, sources, actions, collections, parameters), so a renamed part has to be renamed
 * wherever it is used, and the compiler will not notice a miss.
 */
#include "apps/store/example_apps.hpp"

#include "core/json_text_reader.hpp"

namespace kelm::apps {
namespace {

// The raw string ends at the first `)json"`, so quotes and parentheses need no escaping but that
// sequence must not occur in the text. The `${...}` parts are ordinary characters to C++ and to
// the parser and stay in the definition as they are. The printer choice runs through one name: the
// filter sets the page parameter `printer`, the table passes `${params.printer}` on, and the
// `jobs` source reads it as `${input.printer}`. On the 12-column board the three figures take 4
// columns each and fill one row.
constexpr std::string_view kLineBoard = R"json({
  "id": "line-board",
  "title": "Line board",
  "icon": "printer",
  "description": "Coding printers, live machine tiles and the printer job log for the shop floor.",
  "roles": ["viewer"],
  "theme": {"primary": "#0f766e", "accent": "#b45309", "density": "comfortable", "mode": "auto", "radius": "md"},
  "sources": {
    "printers": {"type": "printers", "view": "status"},
    "jobs": {"type": "printers", "view": "jobs", "printer": "${input.printer}"},
    "machines": {"type": "live"}
  },
  "navigation": {"style": "top", "items": [
    {"label": "Board", "page": "board", "icon": "layout-dashboard"},
    {"label": "Job log", "page": "jobs", "icon": "list"}
  ]},
  "pages": [
    {
      "id": "board", "path": "/", "title": "Board", "icon": "layout-dashboard",
      "layout": {"type": "grid", "columns": 12},
      "components": [
        {"id": "printers-total", "type": "stat", "title": "Printers", "source": "printers", "value": "total",
         "format": "integer", "refresh_s": 10, "span": 4},
        {"id": "printers-connected", "type": "stat", "title": "Connected", "source": "printers", "value": "connected",
         "format": "integer", "tone": "ok", "refresh_s": 10, "span": 4},
        {"id": "printers-disconnected", "type": "stat", "title": "Disconnected", "source": "printers",
         "value": "disconnected", "format": "integer", "tone": "warn", "refresh_s": 10, "span": 4},
        {"id": "printer-board", "type": "printer_board", "title": "Coding printers", "source": "printers",
         "jobs_source": "jobs", "columns": 3, "span": 12},
        {"id": "machines", "type": "live_grid", "title": "Machines", "source": "machines", "columns": 4, "span": 12,
         "tile": {"title": "machine_id", "status": "run_state", "fields": [
           {"path": "machine_id", "label": "Machine"},
           {"path": "run_state", "label": "State", "format": "badge"},
           {"path": "spindle_speed", "label": "Spindle speed", "format": "number"},
           {"path": "timestamp", "label": "Last record", "format": "relative"}
         ]}}
      ]
    },
    {
      "id": "jobs", "path": "/jobs", "title": "Job log", "icon": "list",
      "params": {"printer": {"type": "string", "default": ""}},
      "components": [
        {"id": "job-filters", "type": "filters", "fields": [
          {"param": "printer", "label": "Printer", "type": "select",
           "options_from": {"source": "printers", "value": "id", "label": "name"}}
        ]},
        {"id": "job-table", "type": "table", "title": "Printer jobs", "source": "jobs",
         "params": {"printer": "${params.printer}"}, "page_size": 25, "search": true, "export_csv": true,
         "refresh_s": 15, "columns": [
           {"field": "at", "label": "Time", "format": "datetime"},
           {"field": "printer", "label": "Printer"},
           {"field": "source", "label": "Source"},
           {"field": "message", "label": "Message"},
           {"field": "status", "label": "Status", "format": "badge"},
           {"field": "duration_ms", "label": "Duration", "format": "duration"},
           {"field": "detail", "label": "Detail"}
         ]}
      ]
    }
  ]
})json";

// Holds two separate approval paths. Requests live in the app's collection: `raise` stores them as
// "pending", the filter of the `pending` source, and `decide` runs `record_decision` before
// `notify`, writing "approved" or "rejected" from the schema's enum. Flow approvals go through
// `decide_approval`, whose values are "approve" and "reject", so the two sets must not be mixed.
// `x-order` lists the same nine fields as `properties`; a new field belongs in both. The prefix in
// "Exception ${row.key}" keeps a raised title above the minimum length of 3. The description
// repeats the app's id in the flow name.
constexpr std::string_view kFinanceExceptions = R"json({
  "id": "finance-exceptions",
  "title": "Finance exceptions",
  "icon": "scale",
  "description": "Reconciliation exceptions, the exception workbench (cases) and the approval inbox for write-offs. Approving calls the flow source app:finance-exceptions/decide; the Workbench page works the cases of every reconcile report and decides records parked by `approve` nodes.",
  "roles": ["viewer"],
  "theme": {"primary": "#1d4ed8", "accent": "#b45309", "density": "comfortable", "mode": "auto", "radius": "md"},
  "collections": {
    "requests": {
      "title": "Approval requests",
      "write_roles": ["operator"],
      "schema": {
        "type": "object",
        "properties": {
          "title": {"type": "string", "minLength": 3, "maxLength": 120},
          "reference": {"type": "string", "maxLength": 60},
          "amount": {"type": "number", "minimum": 0},
          "currency": {"type": "string", "enum": ["IDR", "USD", "SGD"]},
          "reason": {"type": "string", "maxLength": 500},
          "requested_by": {"type": "string"},
          "status": {"type": "string", "enum": ["pending", "approved", "rejected"]},
          "decided_by": {"type": "string"},
          "decision_comment": {"type": "string", "maxLength": 500}
        },
        "required": ["title", "amount", "status"],
        "x-order": ["title", "reference", "amount", "currency", "reason", "requested_by", "status", "decided_by",
                    "decision_comment"]
      }
    }
  },
  "sources": {
    "bad_reports": {"type": "reconcile", "view": "reports", "ok": false},
    "report": {"type": "reconcile", "view": "report", "id": "${input.report}"},
    "pending": {"type": "collection", "collection": "requests", "filter": {"status": "pending"},
                "order": {"field": "_created_at", "dir": "desc"}},
    "history": {"type": "collection", "collection": "requests", "order": {"field": "_updated_at", "dir": "desc"}},
    "cases": {"type": "cases", "view": "list", "status": "active", "sort": "oldest"},
    "case_summary": {"type": "cases", "view": "summary"},
    "flow_approvals": {"type": "approvals", "status": "pending"},
    "posting": {"type": "posting"}
  },
  "actions": {
    "raise": {"type": "collection_create", "collection": "requests", "roles": ["operator"], "label": "Raise request",
              "data": {"status": "pending", "requested_by": "${user.name}", "decided_by": "", "decision_comment": ""},
              "success": "Request sent for approval."},
    "record_decision": {"type": "collection_update", "collection": "requests", "roles": ["editor"],
                        "data": {"status": "${input.status}", "decided_by": "${user.name}",
                                 "decision_comment": "${input.comment|}"}},
    "notify": {"type": "flow", "flow": "decide", "roles": ["editor"], "wait_ms": 20000,
               "params": {"request_id": "${input.id}", "status": "${input.status}", "comment": "${input.comment|}",
                          "decided_by": "${user.name}"}},
    "decide": {"type": "sequence", "steps": ["record_decision", "notify"], "roles": ["editor"],
               "success": "Decision recorded."},
    "case_assign": {"type": "case", "op": "assign", "roles": ["operator"], "id": "${input.id}",
                    "assignee": "${user.name}", "label": "Assign to me"},
    "case_status": {"type": "case", "op": "status", "roles": ["operator"], "id": "${input.id}",
                    "status": "${input.status}", "label": "Change status"},
    "case_comment": {"type": "case", "op": "comment", "roles": ["operator"], "id": "${input.id}",
                     "text": "${input.text}", "label": "Comment"},
    "decide_approval": {"type": "approval", "roles": ["operator"], "id": "${input.id}",
                        "decision": "${input.decision}", "comment": "${input.comment|}"}
  },
  "navigation": {"style": "top", "items": [
    {"label": "Exceptions", "page": "exceptions", "icon": "triangle-alert"},
    {"label": "Approvals", "page": "approvals", "icon": "check-check", "roles": ["operator"]},
    {"label": "Workbench", "page": "workbench", "icon": "briefcase", "roles": ["operator"]}
  ]},
  "pages": [
    {
      "id": "exceptions", "path": "/", "title": "Exceptions", "icon": "triangle-alert",
      "params": {"report": {"type": "string"}},
      "components": [
        {"id": "bad-runs", "type": "stat", "title": "Runs with exceptions", "source": "bad_reports", "value": "total",
         "format": "integer", "tone": "warn", "span": 6},
        {"id": "bad-amount", "type": "stat", "title": "Amount at stake", "source": "bad_reports",
         "value": "amount_at_stake", "format": "number", "span": 6},
        {"id": "runs", "type": "table", "title": "Runs with exceptions", "source": "bad_reports",
         "select_param": "report", "select_field": "id", "columns": [
           {"field": "name", "label": "Reconciliation"},
           {"field": "day", "label": "Day", "format": "date"},
           {"field": "exceptions", "label": "Exceptions", "format": "integer"}
         ]},
        {"id": "run-exceptions", "type": "table", "title": "Exceptions of the run", "source": "report",
         "params": {"report": "${params.report}"}, "visible_when": "${params.report}", "columns": [
           {"field": "key", "label": "Key"},
           {"field": "kind", "label": "Kind", "format": "badge"},
           {"field": "amount", "label": "Amount", "format": "number"}
         ],
         "row_actions": [
           {"label": "Raise request", "action": "raise",
            "input": {"title": "Exception ${row.key}", "reference": "${row.key}", "amount": "${row.amount}"}}
         ]}
      ]
    },
    {
      "id": "approvals", "path": "/approvals", "title": "Approvals", "icon": "check-check", "roles": ["operator"],
      "components": [
        {"id": "inbox", "type": "approvals", "title": "Waiting for a decision", "source": "pending",
         "roles": ["editor"], "title_field": "title", "subtitle_field": "requested_by", "id_field": "_id",
         "comment": "optional",
         "approve": {"label": "Approve", "action": "decide", "input": {"status": "approved"}},
         "reject": {"label": "Reject", "action": "decide", "input": {"status": "rejected"}, "tone": "danger"}},
        {"id": "raise-form", "type": "form", "title": "Raise a request", "action": "raise",
         "schema_from": {"collection": "requests"}, "submit_label": "Send for approval", "reset_on_success": true},
        {"id": "history", "type": "table", "title": "History", "source": "history", "columns": [
          {"field": "title", "label": "Title"},
          {"field": "amount", "label": "Amount", "format": "number"},
          {"field": "status", "label": "Status", "format": "badge"},
          {"field": "decided_by", "label": "Decided by"},
          {"field": "_updated_at", "label": "Updated", "format": "relative"}
        ]}
      ]
    },
    {
      "id": "workbench", "path": "/workbench", "title": "Workbench", "icon": "briefcase", "roles": ["operator"],
      "components": [
        {"id": "cases-active", "type": "stat", "title": "Active", "source": "case_summary", "value": "active",
         "format": "integer", "span": 3},
        {"id": "cases-unassigned", "type": "stat", "title": "Unassigned", "source": "case_summary",
         "value": "unassigned", "format": "integer", "span": 3},
        {"id": "cases-oldest", "type": "stat", "title": "Oldest (days)", "source": "case_summary",
         "value": "oldest_days", "format": "integer", "span": 3},
        {"id": "cases-amount", "type": "stat", "title": "Amount at stake", "source": "case_summary",
         "value": "amount_at_stake", "format": "number", "span": 3},
        {"id": "case-table", "type": "table", "title": "Cases", "source": "cases", "columns": [
          {"field": "id", "label": "Case"},
          {"field": "kind", "label": "Kind", "format": "badge"},
          {"field": "assignee", "label": "Assignee"},
          {"field": "status", "label": "Status", "format": "badge"},
          {"field": "amount", "label": "Amount", "format": "number"}
        ],
        "row_actions": [
          {"label": "Assign to me", "action": "case_assign", "input": {"id": "${row.id}"}},
          {"label": "Resolve", "action": "case_status", "input": {"id": "${row.id}", "status": "resolved"}}
        ]},
        {"id": "flow-approvals", "type": "approvals", "title": "Parked by approve nodes", "source": "flow_approvals",
         "title_field": "summary", "id_field": "id",
         "approve": {"label": "Approve", "action": "decide_approval", "input": {"decision": "approve"}},
         "reject": {"label": "Reject", "action": "decide_approval", "input": {"decision": "reject"}, "tone": "danger"}},
        {"id": "posting", "type": "table", "title": "Posting", "source": "posting", "columns": [
          {"field": "name", "label": "Target"},
          {"field": "mode", "label": "Mode", "format": "badge"}
        ]}
      ]
    }
  ]
})json";

// A task moves across the board by its `status`: `start_task` writes "doing" and `finish_task`
// writes "done", and each column's source filters on one value. The enum, the filters and the
// actions must therefore keep the same three words. The `tasks` page shows the board when `view`
// equals "board" and the list for any other value, so exactly one of them is visible. The hidden
// `task` page gets its `id` from the row that opens it and shows a hint without one. In the image
// data `%23` stands for `#`, which would otherwise start a URL fragment; `\n` reaches the JSON
// parser unexpanded.
constexpr std::string_view kTeamHub = R"json({
  "id": "team-hub",
  "title": "Team hub",
  "icon": "layout-dashboard",
  "description": "A general-purpose app, no flow needed: a dashboard with charts, a task board and list switched by a page parameter, a detail page opened from a row, a form, and an About page with columns, tabs, markdown, images and links.",
  "roles": ["viewer"],
  "theme": {"primary": "#0f766e", "accent": "#b45309", "density": "comfortable", "mode": "auto", "radius": "lg",
            "header": "primary",
            "logo": "data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><circle cx='8' cy='8' r='7' fill='%230f766e'/></svg>",
            "logo_dark": "data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><circle cx='8' cy='8' r='7' fill='%23ffffff'/></svg>"},
  "collections": {
    "tasks": {
      "title": "Tasks",
      "write_roles": ["operator"],
      "schema": {
        "type": "object",
        "properties": {
          "title": {"type": "string", "minLength": 3, "maxLength": 120},
          "owner": {"type": "string", "enum": ["Ayu", "Budi", "Citra", "Dewi"]},
          "status": {"type": "string", "enum": ["todo", "doing", "done"]},
          "points": {"type": "integer", "minimum": 1, "maximum": 13},
          "due": {"type": "string", "format": "date"}
        },
        "required": ["title", "status"]
      }
    }
  },
  "sources": {
    "tasks": {"type": "collection", "collection": "tasks", "order": {"field": "_created_at", "dir": "desc"}},
    "todo": {"type": "collection", "collection": "tasks", "filter": {"status": "todo"},
             "order": {"field": "_created_at", "dir": "desc"}},
    "doing": {"type": "collection", "collection": "tasks", "filter": {"status": "doing"},
              "order": {"field": "_created_at", "dir": "desc"}},
    "done": {"type": "collection", "collection": "tasks", "filter": {"status": "done"},
             "order": {"field": "_updated_at", "dir": "desc"}},
    "task": {"type": "collection", "collection": "tasks", "filter": {"_id": "${input.id}"}}
  },
  "actions": {
    "add_task": {"type": "collection_create", "collection": "tasks", "roles": ["operator"], "success": "Task added."},
    "start_task": {"type": "collection_update", "collection": "tasks", "roles": ["operator"],
                   "data": {"status": "doing"}, "success": "Started."},
    "finish_task": {"type": "collection_update", "collection": "tasks", "roles": ["operator"],
                    "data": {"status": "done"}, "success": "Done."},
    "delete_task": {"type": "collection_delete", "collection": "tasks", "roles": ["editor"], "success": "Task deleted."}
  },
  "navigation": {"style": "sidebar", "home": "overview", "items": [
    {"label": "Overview", "page": "overview", "icon": "house"},
    {"label": "Board", "page": "tasks", "params": {"view": "board"}, "icon": "kanban"},
    {"label": "List", "page": "tasks", "params": {"view": "list"}, "icon": "list"},
    {"label": "New task", "page": "add", "icon": "plus", "roles": ["operator"]},
    {"label": "About", "page": "about", "icon": "info"},
    {"label": "Guide", "href": "https://www.markdownguide.org/basic-syntax/", "icon": "book-open"}
  ]},
  "pages": [
    {
      "id": "overview", "path": "/", "title": "Overview", "icon": "house",
      "components": [
        {"id": "welcome", "type": "text", "markdown": "## Team hub\nTasks of the team at a glance."},
        {"id": "quick-links", "type": "section", "title": "Quick links", "variant": "card", "components": [
          {"id": "to-board", "type": "link", "label": "Task board", "page": "tasks", "params": {"view": "board"}},
          {"id": "to-list", "type": "link", "label": "Task list", "page": "tasks", "params": {"view": "list"}}
        ]},
        {"id": "overview-buttons", "type": "button_group", "buttons": [
          {"label": "New task", "page": "add", "variant": "primary"},
          {"label": "About", "page": "about", "variant": "secondary"}
        ]},
        {"id": "count-todo", "type": "stat", "title": "To do", "source": "todo", "value": "total", "span": 3},
        {"id": "count-doing", "type": "stat", "title": "Doing", "source": "doing", "value": "total", "span": 3},
        {"id": "count-done", "type": "stat", "title": "Done", "source": "done", "value": "total", "span": 3},
        {"id": "count-all", "type": "stat", "title": "All tasks", "source": "tasks", "value": "total", "span": 3},
        {"id": "by-status", "type": "chart", "title": "Tasks by status", "source": "tasks", "kind": "donut",
         "x": "status", "agg": "count", "span": 4},
        {"id": "points-by-owner", "type": "chart", "title": "Points by owner", "source": "tasks", "kind": "bar",
         "x": "owner", "y": ["points"], "agg": "sum", "span": 4},
        {"id": "created-per-day", "type": "chart", "title": "Created per day", "source": "tasks", "kind": "area",
         "x": "_created_at", "agg": "count", "time": true, "bucket": "day", "span": 4},
        {"id": "latest", "type": "section", "title": "Latest tasks", "components": [
          {"id": "latest-table", "type": "table", "source": "tasks", "page_size": 5, "columns": [
            {"field": "title", "label": "Title"},
            {"field": "status", "label": "Status", "format": "badge"},
            {"field": "_created_at", "label": "Created", "format": "relative"}
          ]}
        ]}
      ]
    },
    {
      "id": "tasks", "path": "/tasks", "title": "Tasks", "icon": "kanban",
      "params": {"view": {"type": "string", "default": "board"}},
      "components": [
        {"id": "view-switch", "type": "button_group", "buttons": [
          {"label": "Board", "page": "tasks", "params": {"view": "board"}},
          {"label": "List", "page": "tasks", "params": {"view": "list"}}
        ]},
        {"id": "board", "type": "columns", "visible_when": "${params.view} == board", "columns": [
          {"id": "col-todo", "title": "To do", "span": 4, "components": [
            {"id": "todo-table", "type": "table", "source": "todo", "columns": [{"field": "title", "label": "Title"}],
             "row_actions": [{"label": "Start", "action": "start_task", "input": {"id": "${row._id}"}}]}
          ]},
          {"id": "col-doing", "title": "Doing", "span": 4, "components": [
            {"id": "doing-table", "type": "table", "source": "doing", "columns": [{"field": "title", "label": "Title"}],
             "row_actions": [{"label": "Done", "action": "finish_task", "input": {"id": "${row._id}"}}]}
          ]},
          {"id": "col-done", "title": "Done", "span": 4, "components": [
            {"id": "done-table", "type": "table", "source": "done", "columns": [{"field": "title", "label": "Title"}]}
          ]}
        ]},
        {"id": "list", "type": "table", "title": "All tasks", "source": "tasks", "visible_when": "${params.view} != board",
         "search": true, "columns": [
           {"field": "title", "label": "Title"},
           {"field": "owner", "label": "Owner"},
           {"field": "status", "label": "Status", "format": "badge"},
           {"field": "points", "label": "Points", "format": "integer"},
           {"field": "due", "label": "Due", "format": "date"}
         ],
         "row_actions": [{"label": "Open", "page": "task", "params": {"id": "${row._id}"}}]}
      ]
    },
    {
      "id": "task", "path": "/task", "title": "Task", "hidden": true,
      "params": {"id": {"type": "string"}},
      "components": [
        {"id": "back", "type": "link", "label": "Back to the list", "page": "tasks", "params": {"view": "list"}},
        {"id": "task-detail", "type": "detail", "source": "task", "params": {"id": "${params.id}"},
         "visible_when": "${params.id}", "fields": [
           {"field": "title", "label": "Title"},
           {"field": "owner", "label": "Owner"},
           {"field": "status", "label": "Status", "format": "badge"},
           {"field": "points", "label": "Points", "format": "integer"},
           {"field": "due", "label": "Due", "format": "date"}
         ],
         "actions": [
           {"label": "Mark done", "action": "finish_task", "input": {"id": "${params.id}"}},
           {"label": "Delete", "action": "delete_task", "input": {"id": "${params.id}"}, "tone": "danger",
            "confirm": "Delete this task?"}
         ]},
        {"id": "no-task", "type": "text", "visible_when": "!${params.id}", "markdown": "Open a task from the list."}
      ]
    },
    {
      "id": "add", "path": "/add", "title": "New task", "icon": "plus", "roles": ["operator"],
      "components": [
        {"id": "add-form", "type": "form", "title": "New task", "action": "add_task",
         "schema_from": {"collection": "tasks"}, "initial": {"status": "todo"}, "submit_label": "Add task",
         "reset_on_success": true}
      ]
    },
    {
      "id": "about", "path": "/about", "title": "About", "icon": "info",
      "components": [
        {"id": "banner", "type": "image", "alt": "Team hub",
         "src": "data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 120 24'><rect width='120' height='24' fill='%230f766e'/></svg>",
         "height": 80, "fit": "cover"},
        {"id": "about-columns", "type": "columns", "columns": [
          {"id": "about-what", "title": "What", "span": 4, "components": [
            {"id": "what-text", "type": "text", "markdown": "Tasks live in the app's own collection."}
          ]},
          {"id": "about-how", "title": "How", "span": 4, "components": [
            {"id": "how-text", "type": "text", "markdown": "Add a task, start it on the board, finish it."}
          ]},
          {"id": "about-more", "title": "More", "span": 4, "components": [
            {"id": "guide-link", "type": "link", "label": "Markdown guide",
             "href": "https://www.markdownguide.org/basic-syntax/"}
          ]}
        ]},
        {"id": "about-tabs", "type": "tabs", "tabs": [
          {"id": "tab-team", "title": "Team", "components": [
            {"id": "team-text", "type": "text", "markdown": "Ayu, Budi, Citra and Dewi."}
          ]},
          {"id": "tab-admin", "title": "Administration", "components": [
            {"id": "admin-text", "type": "text", "roles": ["admin"],
             "markdown": "Editors change this app in the app editor."}
          ]}
        ]}
      ]
    }
  ]
})json";

}  // namespace

// Returns the definitions in a fixed order: line board, finance exceptions, team hub. The caller
// owns fresh documents and may change them without affecting a later call. A text is first read
// when this function runs, so a syntax error in one compiles cleanly and shows up only here, where
// it spoils the whole call and not just that one app. A new example needs both its text above and
// an element in this list. The store's seeded list remembers examples by id, so a changed `id` no
// longer matches an entry already on that list.
std::vector<nlohmann::json> example_app_definitions() {
    // The texts are this file's own: one that does not read is a build fault.
    return {core::parse_json_text(kLineBoard).value(), core::parse_json_text(kFinanceExceptions).value(),
            core::parse_json_text(kTeamHub).value()};
}

}  // namespace kelm::apps
