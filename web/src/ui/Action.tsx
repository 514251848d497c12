// A button that runs one API call: busy while it runs, the failure shown in
// words beside it, and an optional question asked first for what cannot be
// undone.
import { useState, type ReactNode } from "react";
import { describeError } from "./errors";

// Runs one call at a time: busy while it runs, its failure kept in words.
export function useAction(doing: string) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const perform = async (run: () => Promise<unknown>) => {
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
  return { busy, error, perform };
}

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
  const { busy, error, perform } = useAction(doing);
  const click = async () => {
    if (confirm && !window.confirm(confirm)) return;
    await perform(run);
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
