// A refused data or action call of an app, in plain words: the role it
// needs, the input the server refused with its findings, a service that is
// busy, or the flow's own message.
import { ApiError } from "../api/client";
import { describeError } from "../ui/errors";

export interface AppProblem {
  message: string;
  findings: string[];
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function describeAppError(err: unknown): AppProblem {
  if (!(err instanceof ApiError)) return { message: describeError(err), findings: [] };
  const body = isObject(err.body) ? err.body : {};
  const text = typeof body.error === "string" ? body.error : err.message;
  if (err.status === 403 && typeof body.required_role === "string") {
    return { message: `This needs the ${body.required_role} role; you are signed in as ${String(body.role ?? "another role")}.`, findings: [] };
  }
  if (Array.isArray(body.errors)) {
    const findings = body.errors.filter(isObject).map((e) => `${e.path ? `${String(e.path)}: ` : ""}${String(e.message ?? "")}`);
    return { message: `The input was refused: ${text}.`, findings };
  }
  if (err.status === 503) return { message: `${text}. Try again later.`, findings: [] };
  if (body.result === "failed" || body.result === "retry") return { message: text, findings: [] };
  if (err.status === 401) return { message: describeError(err), findings: [] };
  return { message: text, findings: [] };
}
