// A role picker that saves as soon as it changes; the empty choice means
// "no role of our own" and shows what then applies.
import { useState } from "react";
import type { Role } from "../../api/types";
import { describeError } from "../../ui/errors";
import { ROLES } from "./types";

export function RoleChoice({
  id,
  value,
  fallback,
  doing,
  onChange,
}: {
  id: string;
  value: Role | null;
  fallback: string;
  doing: string;
  onChange: (role: Role | null) => Promise<void>;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const change = async (text: string) => {
    setBusy(true);
    setError("");
    try {
      await onChange(text === "" ? null : (text as Role));
    } catch (err) {
      setError(describeError(err, doing));
    } finally {
      setBusy(false);
    }
  };
  return (
    <span className="action">
      <select id={id} value={value ?? ""} disabled={busy} onChange={(e) => void change(e.target.value)}>
        <option value="">{fallback}</option>
        {ROLES.map((r) => (
          <option key={r} value={r}>
            {r}
          </option>
        ))}
      </select>
      {error && (
        <span className="error" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}
