// What a test fixture started, and how it is all stopped again. One failed
// start or stop must not leave the other peers running: each is stopped,
// and the first failure is thrown once the last one ran.

// Runs `stops` last first; throws the first failure after all ran. Empties
// the list, so a second call stops nothing twice.
export async function stopAll(stops) {
  let failed = false;
  let first;
  for (const stop of stops.splice(0).reverse()) {
    try {
      await stop();
    } catch (e) {
      if (!failed) [failed, first] = [true, e];
    }
  }
  if (failed) throw first;
}

// Runs the `starts` at once; each that started (an object with stop()) is
// added to `stops` even when another failed, whose failure is then thrown.
// Resolves with what they started, in their order.
export async function startAll(stops, starts) {
  const settled = await Promise.allSettled(starts.map(async (start) => start()));
  for (const s of settled) if (s.status === "fulfilled") stops.push(() => s.value.stop());
  const refused = settled.find((s) => s.status === "rejected");
  if (refused) throw refused.reason;
  return settled.map((s) => s.value);
}
