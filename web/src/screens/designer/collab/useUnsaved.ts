// How far the shared draft is from the live flow (GET /api/collab/draft),
// asked again shortly after the draft or the live version moves.
import { useEffect, useState } from "react";
import { api } from "../../../api/client";

export interface Unsaved {
  count: number;
  liveVersion: number;
}

interface DraftReply {
  live_version: number;
  unsaved: { count: number };
}

const SETTLE_MS = 400;

export function useUnsaved(seq: number | null, baseVersion: number | null): Unsaved | null {
  const [unsaved, setUnsaved] = useState<Unsaved | null>(null);
  useEffect(() => {
    if (seq === null) return;
    let current = true;
    const timer = setTimeout(() => {
      api
        .get<DraftReply>("/api/collab/draft")
        .then((r) => current && setUnsaved({ count: r.unsaved.count, liveVersion: r.live_version }))
        .catch(() => current && setUnsaved(null));
    }, SETTLE_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [seq, baseVersion]);
  return unsaved;
}
