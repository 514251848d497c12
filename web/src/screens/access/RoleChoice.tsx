// A role picker that saves as soon as it changes; the empty choice means
// "no role of our own" and shows what then applies.
import type { Role } from "../../api/types";
import { useAction } from "../../ui/Action";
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
  const { busy, error, perform } = useAction(doing);
  const change = (text: string) => perform(() => onChange(text === "" ? null : (text as Role)));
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
