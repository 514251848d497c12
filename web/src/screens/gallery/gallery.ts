// The gallery's decisions: cards by audience with the run-mode words, the
// answers sent for a form, the ops that put a rendered flow into the shared
// draft (or the ids that clash with it), and the steps that install what an
// example ships.
import type { FlowDocument, Op } from "../designer/model";
import type { Audience, ExampleEntry, ExampleInput, Rendered, RunMode } from "./types";

export const RUN_WORDS: Record<RunMode, string> = { ready: "Runs as is", "dry-run": "Test on a sample", setup: "Needs setup" };

const GROUPS: [Audience, string][] = [
  ["plant", "Plant"],
  ["business", "Business"],
  ["both", "Both"],
];

export function byAudience(examples: ExampleEntry[]): { title: string; examples: ExampleEntry[] }[] {
  return GROUPS.map(([audience, title]) => ({ title, examples: examples.filter((e) => e.audience === audience) })).filter((g) => g.examples.length > 0);
}

// The answers of the form as the render route takes them: blank optional
// answers left out (the example's default then stands), and an answer
// that misses the input's pattern refused here with the label. As the
// service does, the pattern is searched for anywhere in the trimmed answer
// (patterns that must cover it all carry their own ^ and $).
export type Answers = { ok: true; values: Record<string, string> } | { ok: false; message: string };

export function answers(inputs: ExampleInput[], form: Record<string, string>): Answers {
  const values: Record<string, string> = {};
  for (const input of inputs) {
    const given = form[input.key];
    if (given === undefined || given === "") continue;
    if (input.pattern) {
      let re: RegExp | null = null;
      try {
        re = new RegExp(input.pattern, "u");
      } catch {
        re = null; // a pattern this browser cannot read is the service's to judge
      }
      const answer = given.trim();
      if (re && answer !== "" && !re.test(answer)) return { ok: false, message: `${input.label}: '${answer}' is not allowed here` };
    }
    values[input.key] = given;
  }
  return { ok: true, values };
}

export type Insert = { ok: true; ops: Op[] } | { ok: false; clashes: string[] };

// Every tab, node and edge of the rendered flow becomes one add op; any id
// the draft already holds means the example was inserted with this prefix
// before, and nothing is sent.
export function insertOps(doc: FlowDocument, flow: Rendered["flow"]): Insert {
  const taken = new Set([...doc.flows.map((f) => `flow ${f.id}`), ...doc.nodes.map((n) => `node ${n.id}`), ...doc.edges.map((e) => `edge ${e.id}`)]);
  const ops: Op[] = [
    ...(flow.flows ?? []).map((f): Op => ({ t: "flow_add", flow: f })),
    ...flow.nodes.map((n): Op => ({ t: "node_add", node: n })),
    ...flow.edges.map((e): Op => ({ t: "edge_add", edge: e })),
  ];
  const clashes = ops
    .map((op) => (op.t === "flow_add" ? `flow ${op.flow.id}` : op.t === "node_add" ? `node ${op.node.id}` : op.t === "edge_add" ? `edge ${op.edge.id}` : ""))
    .filter((key) => taken.has(key));
  return clashes.length ? { ok: false, clashes } : { ok: true, ops };
}

export interface InstallStep {
  label: string;
  method: "PUT" | "POST";
  path: string;
  body: unknown;
}

const seg = (s: string) => encodeURIComponent(s);

// What the example ships, in the order it is needed: the mock services the
// flow calls, each lookup table and then its rows, the app as a draft.
export function installSteps(rendered: Rendered): InstallStep[] {
  const steps: InstallStep[] = [];
  for (const [name, definition] of Object.entries(rendered.mocks)) steps.push({ label: `mock service ${name}`, method: "PUT", path: `/api/mocks/${seg(name)}`, body: definition });
  for (const [name, table] of Object.entries(rendered.lookups)) {
    const { entries, ...definition } = table;
    steps.push({ label: `lookup table ${name}`, method: "PUT", path: `/api/lookups/${seg(name)}`, body: definition });
    if (Array.isArray(entries) && entries.length) steps.push({ label: `${entries.length} row(s) of ${name}`, method: "POST", path: `/api/lookups/${seg(name)}/entries`, body: { entries } });
  }
  if (rendered.app) steps.push({ label: `app draft ${rendered.app.id}`, method: "PUT", path: `/api/apps/${seg(rendered.app.id)}`, body: rendered.app });
  return steps;
}

// What an insert has come to. It is told as done only once the room has
// taken every edit: leaving the view drops the edits still waiting.
export function insertedWords(nodes: number, pending: number): { done: boolean; text: string } {
  if (pending > 0) return { done: false, text: `Sending ${nodes} nodes to the shared draft…` };
  return { done: true, text: `Inserted ${nodes} nodes into the shared draft. Deploy it from the flow designer when it is ready.` };
}

// A prefix for a second insert: the first one with a number after it that
// the draft does not use yet.
export function nextPrefix(prefix: string, doc: FlowDocument): string {
  for (let n = 2; ; n++) {
    const candidate = `${prefix}-${n}`;
    if (!doc.nodes.some((node) => node.id.startsWith(`${candidate}`))) return candidate;
  }
}
