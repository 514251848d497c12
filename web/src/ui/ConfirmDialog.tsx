// A question asked in the page before something that cannot be undone:
// the question, what will happen, and two buttons. Nothing runs until the
// confirm button is pressed; Escape or Cancel closes it.
import { useEffect, useRef, type ReactNode } from "react";
import "./dialog.css";

export function ConfirmDialog({
  title,
  children,
  confirmLabel,
  onConfirm,
  onCancel,
  danger,
}: {
  title: string;
  children: ReactNode;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  danger?: boolean;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    cancel.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onCancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onCancel]);
  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="confirm-dialog-title" id="confirm-dialog">
        <h3 id="confirm-dialog-title">{title}</h3>
        <div className="dialog-body">{children}</div>
        <div className="toolbar">
          <button type="button" id="confirm-dialog-ok" className={danger ? "danger" : undefined} onClick={onConfirm}>
            {confirmLabel}
          </button>
          <button type="button" id="confirm-dialog-cancel" className="secondary" ref={cancel} onClick={onCancel}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
