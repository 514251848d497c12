// Runs a refresh now and then every few milliseconds, skipping a tick while
// the last refresh is unanswered: the browser gives the service only a few
// connections, so refreshes slower than their interval would pile up without
// end and hold every other call of the dashboard behind them.
export function pollWithoutOverlap(refresh: () => Promise<void>, everyMs: number): () => void {
  let outstanding = false;
  const tick = () => {
    if (outstanding) return;
    outstanding = true;
    void refresh().finally(() => {
      outstanding = false;
    });
  };
  tick();
  if (!everyMs) return () => {};
  const timer = setInterval(tick, everyMs);
  return () => clearInterval(timer);
}
