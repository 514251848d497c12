// Loads one API reply for a screen, optionally refreshed every few seconds,
// and keeps the last good reply on screen while a refresh fails.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api/client";
import { pollWithoutOverlap } from "./poll";
import { useRequestOrder } from "./requestOrder";

export interface Loaded<T> {
  data: T | null;
  error: unknown;
  loading: boolean; // true until the first answer (good or bad)
  reload: () => Promise<void>;
}

export function useApi<T>(path: string | null, pollMs = 0): Loaded<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const current = useRef(path);
  current.current = path;
  // A poll sent before a write may answer after the reload that follows it.
  const order = useRequestOrder();

  const reload = useCallback(async () => {
    if (path === null) return;
    const call = order.begin();
    try {
      const reply = await api.get<T>(path);
      if (current.current !== path || !order.accept(call)) return;
      setData(reply);
      setError(null);
    } catch (err) {
      if (current.current === path && order.accept(call)) setError(err);
    } finally {
      if (current.current === path) setLoading(false);
    }
  }, [path, order]);

  useEffect(() => {
    setLoading(true);
    setData(null);
    setError(null);
    return pollWithoutOverlap(reload, pollMs);
  }, [reload, pollMs]);

  return { data, error, loading, reload };
}
