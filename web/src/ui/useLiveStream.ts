// A live socket of the service (machine data, business events): connects,
// hands every message to `onRecord`, reports its state, and connects again a
// few seconds after it drops (or at once on `reconnect`, or when `path`
// changes).
import { useCallback, useEffect, useRef, useState } from "react";
import { socketUrl } from "../api/client";

export type StreamState = "connecting" | "open" | "closed";

const RETRY_MS = 5000;

export function useLiveStream(
  onRecord: (value: unknown) => void,
  path = "/api/ws/live",
): {
  state: StreamState;
  since: number | null;
  opened: number; // how many times the socket has opened
  reconnect: () => void;
} {
  const [state, setState] = useState<StreamState>("connecting");
  const [since, setSince] = useState<number | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [opened, setOpened] = useState(0);
  const handler = useRef(onRecord);
  handler.current = onRecord;

  useEffect(() => {
    let retry: number | undefined;
    let ended = false;
    setState("connecting");
    const socket = new WebSocket(socketUrl(path));
    socket.onopen = () => {
      setState("open");
      setSince(Date.now());
      setOpened((n) => n + 1);
    };
    socket.onmessage = (event) => {
      if (typeof event.data !== "string") return;
      try {
        handler.current(JSON.parse(event.data));
      } catch {
        // A message that is not JSON is no record; the stream goes on.
      }
    };
    socket.onclose = () => {
      if (ended) return;
      setState("closed");
      setSince(Date.now());
      retry = window.setTimeout(() => setAttempt((a) => a + 1), RETRY_MS);
    };
    return () => {
      ended = true;
      window.clearTimeout(retry);
      socket.close();
    };
  }, [attempt, path]);

  const reconnect = useCallback(() => setAttempt((a) => a + 1), []);
  return { state, since, opened, reconnect };
}
