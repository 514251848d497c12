// The shared draft for a React screen: the document to draw, the other
// editors, the state of the connection and the way to change the draft.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { socketUrl } from "../../../api/client";
import type { FlowDocument, Op } from "../model";
import { CollabConnection, type LinkState } from "./connection";
import type { Author, Peer, Presence, ReadOnlyReason } from "./messages";
import type { Outcome } from "./replica";
import { DraftSync, type Notice } from "./sync";

export interface Collab {
  doc: FlowDocument;
  loaded: boolean; // the first welcome arrived
  link: LinkState;
  readOnly: ReadOnlyReason | null;
  environment: string | null;
  peers: Peer[];
  authors: Author[];
  seq: number | null;
  baseVersion: number | null;
  pending: number;
  notices: Notice[];
  edit: (ops: Op[]) => void;
  preview: (op: Op) => Outcome;
  presence: (presence: Partial<Presence>) => void;
  dismiss: () => void;
  retryNow: () => void;
}

const PRESENCE_EVERY_MS = 100; // well inside the room's allowance

export function useCollab(): Collab {
  const [, setTick] = useState(0);
  const [link, setLink] = useState<LinkState>("connecting");
  const [notices, setNotices] = useState<Notice[]>([]);
  const connection = useRef<CollabConnection | null>(null);

  const sync = useMemo(
    () =>
      new DraftSync({
        send: (m) => connection.current?.send(m) ?? false,
        changed: () => setTick((t) => t + 1),
        notice: (n) => setNotices((all) => [...all.slice(-4), n]),
      }),
    [],
  );

  useEffect(() => {
    const c = new CollabConnection(() => socketUrl("/api/ws/collab"), sync, setLink);
    connection.current = c;
    c.start();
    return () => {
      c.stop();
      connection.current = null;
    };
  }, [sync]);

  // Presence goes out at most every 100 ms, the latest state winning.
  const latest = useRef<Partial<Presence>>({});
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const presence = useCallback((update: Partial<Presence>) => {
    latest.current = { ...latest.current, ...update };
    if (timer.current) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      connection.current?.send({ type: "presence", ...latest.current });
    }, PRESENCE_EVERY_MS);
  }, []);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  // A new connection learns this editor's presence again.
  useEffect(() => {
    if (link === "open" && Object.keys(latest.current).length) presence({});
  }, [link, presence]);

  return {
    doc: sync.document(),
    loaded: sync.epoch !== null,
    link,
    readOnly: sync.readOnly,
    environment: sync.environment,
    peers: sync.others(),
    authors: sync.authors,
    seq: sync.seq,
    baseVersion: sync.baseVersion,
    pending: sync.pendingCount(),
    notices,
    edit: useCallback((ops: Op[]) => sync.edit(ops), [sync]),
    preview: useCallback((op: Op) => sync.preview(op), [sync]),
    presence,
    dismiss: useCallback(() => setNotices([]), []),
    retryNow: useCallback(() => connection.current?.retryNow(), []),
  };
}
