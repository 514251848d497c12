// The push queue: its health, refreshed every few seconds, and the records
// the push endpoint refused for good.
import { hasRole, useSession } from "../../app/session";
import { AsyncView } from "../../ui/States";
import { useApi } from "../../ui/useApi";
import { PushDeadLetters } from "./PushDeadLetters";
import { QueueStatus } from "./QueueStatus";
import type { PushQueueStatus } from "./types";
import "./push.css";

const POLL_MS = 3000;

export default function Push() {
  const { me } = useSession();
  const status = useApi<PushQueueStatus>("/api/push/status", POLL_MS);
  return (
    <section id="push-screen">
      <h2 id="push">Push</h2>
      <AsyncView loaded={status} what="the push queue">
        {(s) => <QueueStatus s={s} />}
      </AsyncView>
      <PushDeadLetters canChange={hasRole(me, "operator")} pollMs={POLL_MS} onChanged={() => void status.reload()} />
    </section>
  );
}
