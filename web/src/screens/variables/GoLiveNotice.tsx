// Why a variable change was refused in a protected environment, with the
// nodes that would start posting for real and the way to get it approved.
import { Link } from "../../app/router";
import { goLiveLink } from "../golive/golive";
import type { GoLiveRefusal } from "./types";

export function goLiveRefusal(body: unknown): GoLiveRefusal | null {
  if (body && typeof body === "object" && (body as { code?: unknown }).code === "go_live_required")
    return body as GoLiveRefusal;
  return null;
}

// `name` and `value`: the change that was refused, to fill the request.
export function GoLiveNotice({
  refusal,
  name,
  value,
  onClose,
}: {
  refusal: GoLiveRefusal;
  name: string;
  value: string | null;
  onClose: () => void;
}) {
  return (
    <div id="golive-refusal" className="golive" role="alert">
      <h3>This change needs a go-live sign-off</h3>
      <p>{refusal.error}</p>
      <p>These nodes would start posting for real:</p>
      <ul id="golive-nodes">
        {refusal.nodes.map((n) => (
          <li key={`${n.flow}/${n.id}`}>
            <strong>{n.label || n.id}</strong> (node {n.id}
            {n.flow ? ` in flow ${n.flow}` : ""})
          </li>
        ))}
      </ul>
      <p>
        Nothing was changed. Ask for a go-live with the variable, the new value and a reason; once a designated
        approver (a second person) approves it, the service sets the value itself.
      </p>
      <p>
        <Link id="golive-ask" to={goLiveLink(name, value)}>
          Ask for a go-live of {name}
        </Link>{" "}
        on the go-live screen, where approvers decide and every posting node's sign-off is shown.
      </p>
      <p className="muted">
        Through the API: <code>{refusal.how}</code>
      </p>
      <button type="button" className="secondary" onClick={onClose}>
        Close
      </button>
    </div>
  );
}
