// A token just made: its secret text, shown this once with a copy button.
// The service keeps only a fingerprint of it, so nobody can show it again.
import { useState } from "react";
import type { CreatedToken } from "./types";

async function copy(text: string, input: HTMLInputElement | null): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Without clipboard access (an address that is not https or local),
    // select the text so that Ctrl+C copies it.
    input?.select();
    return document.execCommand?.("copy") ?? false;
  }
}

export function NewToken({ made, onDone }: { made: CreatedToken; onDone: () => void }) {
  const [copied, setCopied] = useState<boolean | null>(null);
  let input: HTMLInputElement | null = null;
  return (
    <div className="new-token" id="new-token" role="status">
      <p>
        <strong>Token “{made.info.name}” made ({made.info.role}).</strong> Copy it now and keep it somewhere safe: it is shown only
        this once. Anybody holding it can use the service with the {made.info.role} role until it is revoked
        {made.info.expires_at ? " or expires" : ""}.
      </p>
      <div className="token-value">
        <input id="new-token-value" readOnly value={made.token} ref={(el) => void (input = el)} onFocus={(e) => e.target.select()} />
        <button type="button" id="new-token-copy" onClick={() => void copy(made.token, input).then(setCopied)}>
          Copy
        </button>
        <button type="button" className="secondary" id="new-token-done" onClick={onDone}>
          I have saved it
        </button>
      </div>
      {copied === true && <p className="muted">Copied to the clipboard.</p>}
      {copied === false && <p className="error">The browser did not allow copying; select the text and copy it yourself.</p>}
    </div>
  );
}
