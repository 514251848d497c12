// Running an app action from a button, a row, a detail or a form: the input
// filled from its templates, the question asked first when the reference
// has `confirm`, and what `on_success` asks for afterwards (a toast, page
// parameters, another page, sources read again).
import { useState } from "react";
import { asText, evalValue, fillText, type Context } from "./evaluate";
import { describeAppError, type AppProblem } from "./appErrors";
import { callAction, useRuntime, type ActionReply, type AppRuntime, type Def } from "./runtime";

export function afterSuccess(runtime: AppRuntime, reply: ActionReply, onSuccess: unknown, context: Context): void {
  const follow = (onSuccess && typeof onSuccess === "object" ? onSuccess : {}) as Def;
  // A flow action still running when its wait ended (202, "pending") has
  // not succeeded yet: the service's own words, and no page or parameters
  // that would show a result it does not have.
  if (reply.result === "pending") {
    if (reply.message) runtime.toast(reply.message);
    runtime.refresh(follow.refresh ?? "all");
    return;
  }
  const answer = reply.record !== null && typeof reply.record === "object" ? reply.record : reply;
  const ctx = { ...context, data: answer };
  const toast = typeof follow.toast === "string" ? fillText(follow.toast, ctx) : (reply.message ?? "");
  if (toast) runtime.toast(toast);
  runtime.refresh(follow.refresh ?? "all");
  const setParams = follow.set_params && typeof follow.set_params === "object" ? (evalValue(follow.set_params, ctx) as Def) : null;
  if (typeof follow.navigate === "string") runtime.go(fillText(follow.navigate, ctx), setParams ?? {});
  else if (setParams) runtime.setParams(Object.fromEntries(Object.entries(setParams).map(([k, v]) => [k, typeof v === "string" ? v : asText(v)])));
}

// One action at a time: busy while it runs, the refusal kept in words.
export function useRunAction() {
  const runtime = useRuntime();
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<AppProblem | null>(null);
  const run = async (action: string, input: unknown, onSuccess: unknown, context: Context): Promise<boolean> => {
    setBusy(true);
    setProblem(null);
    try {
      const reply = await callAction(runtime.reply, action, input);
      afterSuccess(runtime, reply, onSuccess, context);
      return true;
    } catch (err) {
      setProblem(describeAppError(err));
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { busy, problem, run, clear: () => setProblem(null) };
}

export function Problem({ problem, id }: { problem: AppProblem | null; id?: string }) {
  if (!problem) return null;
  return (
    <div className="error app-problem" role="alert" id={id}>
      <span>{problem.message}</span>
      {problem.findings.length > 0 && (
        <ul>
          {problem.findings.map((f, i) => (
            <li key={i}>{f}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
