// What the designer screen holds besides the shared draft itself: the tab
// and side panel shown, the selection, the last check and deploy, and what
// is under way. Every change is a named action so that the screen's steps
// read as what happened, not as which fields were set.
import type { SetStateAction } from "react";
import type { Selection } from "./canvas/Canvas";
import type { PlacedFindings } from "./panels/findings";

export type SideTab = "settings" | "problems" | "debug";

export interface Outcome {
  ok: boolean;
  text: string;
}

export interface DesignerState {
  // The flow tab picked; null: the document's first.
  tab: string | null;
  selection: Selection;
  // The node to bring into view, with when it was asked for so that asking
  // again for the same node moves the canvas again.
  focus: { id: string; at: number } | null;
  findings: PlacedFindings | null;
  checkText: string;
  deployText: Outcome | null;
  note: string;
  busy: "validate" | "deploy" | null;
  refusal: string;
  side: SideTab;
  discarding: boolean;
  // Counts the undo history's changes: the history lives outside the state,
  // and a change of it must still draw the Undo and Redo buttons anew.
  historySteps: number;
}

export type DesignerAction =
  | { type: "tab_picked"; flow: string }
  | { type: "side_picked"; side: SideTab }
  | { type: "selection_changed"; selection: SetStateAction<Selection> }
  // A node picked on the canvas: its settings replace the problems list.
  | { type: "node_picked_on_canvas" }
  // One node selected and brought into view; `flow` switches to its tab.
  | { type: "node_shown"; id: string; at: number; flow?: string }
  | { type: "nodes_selected"; ids: string[] }
  | { type: "check_started" }
  | { type: "check_finished"; findings: PlacedFindings; count: number }
  | { type: "check_failed"; text: string }
  | { type: "deploy_started" }
  | { type: "deploy_finished"; outcome: Outcome }
  | { type: "deploy_result_dismissed" }
  | { type: "note_changed"; note: string }
  | { type: "edit_refused"; text: string }
  | { type: "notices_dismissed" }
  | { type: "history_changed" }
  | { type: "discard_asked" }
  | { type: "discard_cancelled" }
  | { type: "discard_confirmed" }
  | { type: "discard_finished"; outcome: Outcome };

const NO_SELECTION: Selection = { nodes: [], edges: [] };

export const INITIAL_STATE: DesignerState = {
  tab: null,
  selection: NO_SELECTION,
  focus: null,
  findings: null,
  checkText: "",
  deployText: null,
  note: "",
  busy: null,
  refusal: "",
  side: "settings",
  discarding: false,
  historySteps: 0,
};

export const DISCARDED_TEXT = "The draft's changes are discarded: it is the live flow again.";

export function checkSummary(count: number): string {
  return count === 0 ? "No problems found." : `${count} ${count === 1 ? "problem" : "problems"} found.`;
}

export function designerReducer(state: DesignerState, action: DesignerAction): DesignerState {
  switch (action.type) {
    case "tab_picked":
      return { ...state, tab: action.flow };
    case "side_picked":
      return { ...state, side: action.side };
    case "selection_changed": {
      const next = typeof action.selection === "function" ? action.selection(state.selection) : action.selection;
      return next === state.selection ? state : { ...state, selection: next };
    }
    case "node_picked_on_canvas":
      return state.side === "problems" ? { ...state, side: "settings" } : state;
    case "node_shown":
      return {
        ...state,
        tab: action.flow ?? state.tab,
        selection: { nodes: [action.id], edges: [] },
        focus: { id: action.id, at: action.at },
      };
    case "nodes_selected":
      return { ...state, selection: { nodes: action.ids, edges: [] } };
    case "check_started":
      return { ...state, busy: "validate", checkText: "" };
    case "check_finished":
      return { ...state, busy: null, findings: action.findings, side: "problems", checkText: checkSummary(action.count) };
    case "check_failed":
      return { ...state, busy: null, checkText: action.text };
    case "deploy_started":
      return { ...state, busy: "deploy", deployText: null };
    case "deploy_finished":
      return { ...state, busy: null, deployText: action.outcome, note: action.outcome.ok ? "" : state.note };
    case "deploy_result_dismissed":
      return { ...state, deployText: null };
    case "note_changed":
      return { ...state, note: action.note };
    case "edit_refused":
      return { ...state, refusal: action.text };
    case "notices_dismissed":
      return { ...state, refusal: "" };
    case "history_changed":
      return { ...state, historySteps: state.historySteps + 1 };
    case "discard_asked":
      return { ...state, discarding: true };
    case "discard_cancelled":
    case "discard_confirmed":
      return { ...state, discarding: false };
    case "discard_finished":
      return {
        ...state,
        deployText: action.outcome,
        historySteps: action.outcome.ok ? state.historySteps + 1 : state.historySteps,
      };
  }
}
