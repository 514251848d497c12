// A button that runs one API call: busy while it runs, the failure shown in
// words beside it, and an optional question asked first for what cannot be
// undone.
import { useState, type ReactNode } from "react";
import { describeError } from "./errors";

export function Action({
  label,
  run,
  confirm,
  doing,
  disabled,
  className,
  id,
}: {
  label: ReactNode;
  run: () => Promise<unknown>;
  confirm?: string;
  doing: string;
  disabled?: boolean;
  className?: string;
  id?: string;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const click = async () => {
    if (confirm && !window.confirm(confirm)) return;
    setBusy(true);
    setError(null);
    try {
      await run();
    } catch (err) {
      setError(describeError(err, doing));
    } finally {
      setBusy(false);
    }
  };
  return (
    <span className="action">
      <button type="button" id={id} className={className} disabled={busy || disabled} onClick={() => void click()}>
        {label}
      </button>
      {error && (
        <span className="error" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}
