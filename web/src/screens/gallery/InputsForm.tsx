// The example's questions by kind: text with its pattern as a hint, a
// number, a secret's name picked from the instance's secrets (typed when
// the caller may not list them), a printer picked from the printers.
import type { ExampleInput } from "./types";

export function InputsForm({
  inputs,
  form,
  setForm,
  secrets,
  printers,
  mock,
}: {
  inputs: ExampleInput[];
  form: Record<string, string>;
  setForm: (form: Record<string, string>) => void;
  secrets: string[] | null;
  printers: string[];
  mock: boolean;
}) {
  if (inputs.length === 0) return <p className="muted">This example asks nothing.</p>;
  const set = (key: string, value: string) => setForm({ ...form, [key]: value });
  return (
    <div id="gallery-inputs">
      {inputs.map((input) => {
        const id = `gallery-input-${input.key}`;
        const ignored = mock && input.real_only;
        const value = form[input.key] ?? "";
        const hint = [input.help, input.pattern ? `format: ${input.pattern}` : "", input.optional ? "optional" : "", ignored ? "not used with the mock: the default stands" : ""].filter(Boolean).join(" · ");
        let control;
        if (input.kind === "secret" && secrets !== null) {
          control = (
            <select id={id} value={value} disabled={ignored} onChange={(e) => set(input.key, e.target.value)}>
              <option value="">{`default: ${input.default || "none"}`}</option>
              {secrets.map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
          );
        } else if (input.kind === "printer") {
          control = (
            <select id={id} value={value} disabled={ignored} onChange={(e) => set(input.key, e.target.value)}>
              <option value="">{`default: ${input.default || "none"}`}</option>
              {printers.map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
          );
        } else {
          control = (
            <input
              id={id}
              value={value}
              disabled={ignored}
              inputMode={input.kind === "number" ? "decimal" : undefined}
              placeholder={input.default}
              onChange={(e) => set(input.key, e.target.value)}
            />
          );
        }
        return (
          <label key={input.key}>
            {input.kind === "secret" ? `${input.label} (the secret's name, never its value)` : input.label}
            {control}
            {hint && <small>{hint}</small>}
          </label>
        );
      })}
    </div>
  );
}
