// What operators and tools did with dead letters lately, bulk actions
// included: who, through which channel, and the details they left.
import { useEffect } from "react";
import { AsyncView } from "../../ui/States";
import { useApi } from "../../ui/useApi";
import { AuditTable } from "./AuditTable";
import type { AuditEntry } from "./types";

const LIMIT = 50;

export function RecentActions({ refresh }: { refresh: number }) {
  const trail = useApi<{ items: AuditEntry[] }>(`/api/pipeline/dead-letters/audit?limit=${LIMIT}`);
  const { reload } = trail;
  // `refresh` changes after every action of this screen: read the trail again.
  useEffect(() => {
    if (refresh) void reload();
  }, [refresh, reload]);
  return (
    <details id="dead-letter-history">
      <summary>Recent actions on dead letters</summary>
      <AsyncView loaded={trail} what="the recent actions" isEmpty={(d) => d.items.length === 0} empty="Nothing has been done with dead letters yet.">
        {(d) => <AuditTable id="dead-letter-actions" entries={d.items} withLetter />}
      </AsyncView>
    </details>
  );
}
