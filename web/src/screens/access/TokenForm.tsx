// Makes a named API token for a machine or a program.
import { useState, type FormEvent } from "react";
import { api } from "../../api/client";
import type { Role } from "../../api/types";
import { describeError } from "../../ui/errors";
import { ROLES, type CreatedToken } from "./types";

export function TokenForm({ onMade }: { onMade: (made: CreatedToken) => void }) {
  const [name, setName] = useState("");
  const [role, setRole] = useState<Role>("viewer");
  const [days, setDays] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setError("");
    try {
      const made = await api.post<CreatedToken>("/api/auth/tokens", {
        name,
        role,
        expires_in_days: days.trim() === "" ? null : Number(days),
      });
      setName("");
      setDays("");
      onMade(made);
    } catch (err) {
      setError(describeError(err, "make the token"));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form id="token-form" className="token-form" onSubmit={(e) => void submit(e)}>
      <label>
        Name
        <input id="token-name" required maxLength={64} value={name} onChange={(e) => setName(e.target.value)} placeholder="e.g. line-3-scanner" />
      </label>
      <label>
        Role
        <select id="token-role" value={role} onChange={(e) => setRole(e.target.value as Role)}>
          {ROLES.map((r) => (
            <option key={r} value={r}>
              {r}
            </option>
          ))}
        </select>
      </label>
      <label>
        Valid for (days)
        <input id="token-days" type="number" min={1} max={3650} value={days} onChange={(e) => setDays(e.target.value)} placeholder="no end" />
      </label>
      <button type="submit" id="token-create" disabled={busy}>
        Make token
      </button>
      {error && (
        <p className="error" role="alert" id="token-error">
          {error}
        </p>
      )}
    </form>
  );
}
