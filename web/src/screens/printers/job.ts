// The manual job form's values as the body the printer route takes: blank
// entries left out, field names trimmed, and the counter either "reset" or
// digits.
import type { ManualJob } from "./types";

export interface JobDraft {
  message: string;
  fields: { name: string; value: string }[];
  counter: "keep" | "reset" | "set";
  counterValue: string;
}

export type BuiltJob = { ok: true; job: ManualJob } | { ok: false; message: string };

export function buildJob(draft: JobDraft): BuiltJob {
  const fields: Record<string, string> = {};
  for (const { name, value } of draft.fields) {
    const key = name.trim();
    if (!key) {
      if (value.trim()) return { ok: false, message: "Every field value needs a field name." };
      continue;
    }
    if (key in fields) return { ok: false, message: `The field "${key}" is given twice.` };
    fields[key] = value;
  }
  const job: ManualJob = { fields };
  if (draft.message.trim()) job.message = draft.message.trim();
  if (draft.counter === "reset") job.counter = "reset";
  if (draft.counter === "set") {
    const digits = draft.counterValue.trim();
    if (!/^\d+$/.test(digits)) return { ok: false, message: "The counter value must be a whole number (digits only)." };
    job.counter = digits;
  }
  return { ok: true, job };
}
