import { describe, expect, it } from "vitest";
import { designerReducer, INITIAL_STATE, type DesignerAction, type DesignerState } from "./designerState";
import type { PlacedFindings } from "./panels/findings";

const FINDINGS: PlacedFindings = { nodes: new Map(), edges: new Map(), general: [{ severity: "error", message: "no source" }] };
const at = (changes: Partial<DesignerState>): DesignerState => ({ ...INITIAL_STATE, ...changes });

describe("designerReducer", () => {
  it.each<[string, DesignerState, DesignerAction, Partial<DesignerState>]>([
    ["a check clears the last result and marks the work", at({ checkText: "1 problem found." }), { type: "check_started" }, { busy: "validate", checkText: "" }],
    [
      "a finished check shows the problems and says how many",
      at({ busy: "validate", side: "debug" }),
      { type: "check_finished", findings: FINDINGS, count: 1 },
      { busy: null, findings: FINDINGS, side: "problems", checkText: "1 problem found." },
    ],
    [
      "a check without findings says so",
      at({ busy: "validate" }),
      { type: "check_finished", findings: FINDINGS, count: 0 },
      { busy: null, findings: FINDINGS, side: "problems", checkText: "No problems found." },
    ],
    ["several problems are counted", at({}), { type: "check_finished", findings: FINDINGS, count: 3 }, { findings: FINDINGS, side: "problems", checkText: "3 problems found." }],
    [
      "a failed check keeps the side and the last findings",
      at({ busy: "validate", findings: FINDINGS, side: "settings" }),
      { type: "check_failed", text: "Could not check the flow: offline" },
      { busy: null, findings: FINDINGS, side: "settings", checkText: "Could not check the flow: offline" },
    ],
    ["a deploy hides the last outcome", at({ deployText: { ok: false, text: "refused" } }), { type: "deploy_started" }, { busy: "deploy", deployText: null }],
    [
      "a deploy that worked forgets the note",
      at({ busy: "deploy", note: "new sink" }),
      { type: "deploy_finished", outcome: { ok: true, text: "Deployed version 4." } },
      { busy: null, note: "", deployText: { ok: true, text: "Deployed version 4." } },
    ],
    [
      "a refused deploy keeps the note for the next try",
      at({ busy: "deploy", note: "new sink" }),
      { type: "deploy_finished", outcome: { ok: false, text: "invalid" } },
      { busy: null, note: "new sink", deployText: { ok: false, text: "invalid" } },
    ],
    ["a node picked on the canvas leaves the problems for its settings", at({ side: "problems" }), { type: "node_picked_on_canvas" }, { side: "settings" }],
    ["a node picked on the canvas keeps the debug tab", at({ side: "debug" }), { type: "node_picked_on_canvas" }, { side: "debug" }],
    [
      "a node shown from the problems switches to its flow and focuses it",
      at({ tab: "main", side: "problems", selection: { nodes: ["a", "b"], edges: ["e"] } }),
      { type: "node_shown", id: "x", at: 7, flow: "other" },
      { tab: "other", side: "problems", selection: { nodes: ["x"], edges: [] }, focus: { id: "x", at: 7 } },
    ],
    [
      "a node shown without a flow stays on the tab",
      at({ tab: "main" }),
      { type: "node_shown", id: "x", at: 9 },
      { tab: "main", selection: { nodes: ["x"], edges: [] }, focus: { id: "x", at: 9 } },
    ],
    ["pasted nodes are selected alone", at({ selection: { nodes: ["a"], edges: ["e"] } }), { type: "nodes_selected", ids: ["p", "q"] }, { selection: { nodes: ["p", "q"], edges: [] } }],
    [
      "a selection update works on the current selection",
      at({ selection: { nodes: ["a"], edges: [] } }),
      { type: "selection_changed", selection: (s) => ({ ...s, edges: ["e"] }) },
      { selection: { nodes: ["a"], edges: ["e"] } },
    ],
    ["a refused edit is shown until dismissed", at({}), { type: "edit_refused", text: "Cannot connect: loop." }, { refusal: "Cannot connect: loop." }],
    ["dismissing the notices clears the refusal", at({ refusal: "Cannot connect: loop." }), { type: "notices_dismissed" }, { refusal: "" }],
    ["asking to discard opens the question", at({}), { type: "discard_asked" }, { discarding: true }],
    ["cancelling closes it", at({ discarding: true }), { type: "discard_cancelled" }, { discarding: false }],
    ["confirming closes it", at({ discarding: true }), { type: "discard_confirmed" }, { discarding: false }],
    [
      "a discard that worked says so and redraws the emptied history",
      at({ historySteps: 2 }),
      { type: "discard_finished", outcome: { ok: true, text: "discarded" } },
      { historySteps: 3, deployText: { ok: true, text: "discarded" } },
    ],
    [
      "a failed discard keeps the history as it was",
      at({ historySteps: 2 }),
      { type: "discard_finished", outcome: { ok: false, text: "offline" } },
      { historySteps: 2, deployText: { ok: false, text: "offline" } },
    ],
    ["every edit or undo redraws the history buttons", at({ historySteps: 4 }), { type: "history_changed" }, { historySteps: 5 }],
    ["the note follows the field", at({}), { type: "note_changed", note: "why" }, { note: "why" }],
    ["a tab is picked", at({}), { type: "tab_picked", flow: "second" }, { tab: "second" }],
    ["a side is picked", at({}), { type: "side_picked", side: "debug" }, { side: "debug" }],
    ["dismissing the deploy result hides it", at({ deployText: { ok: true, text: "done" } }), { type: "deploy_result_dismissed" }, { deployText: null }],
  ])("%s", (_, before, action, changes) => {
    const frozen = structuredClone(before);
    expect(designerReducer(before, action)).toEqual({ ...before, ...changes });
    // The reducer never changes the state it is given.
    expect(before).toEqual(frozen);
  });

  it("keeps the same state when a selection update changes nothing", () => {
    const before = at({ selection: { nodes: ["a"], edges: [] } });
    expect(designerReducer(before, { type: "selection_changed", selection: (s) => s })).toBe(before);
  });
});
