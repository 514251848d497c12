// The fixtures' start and stop chains: a failed start or stop still stops
// every other peer that was started, and its failure is the one reported.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startAll, stopAll } from '../harness/stops.mjs';

// A peer stand-in that notes its stop in `log`; `stop` is how it stops.
const peer = (log, name, stop = () => {}) => ({ name, stop: () => (log.push(name), stop()) });
const boom = (what) => () => {
  throw new Error(what);
};
const reject = (what) => () => Promise.reject(new Error(what));

test('every stop runs, last started first, and the first failure is thrown', async () => {
  for (const { name, stops, stopped, error } of [
    { name: 'all stop', stops: { a: null, b: null, c: null }, stopped: ['c', 'b', 'a'], error: null },
    { name: 'a rejected stop', stops: { a: null, b: reject('b'), c: null }, stopped: ['c', 'b', 'a'], error: 'b' },
    { name: 'a stop that throws at once', stops: { a: null, b: boom('b'), c: null }, stopped: ['c', 'b', 'a'], error: 'b' },
    { name: 'two failures', stops: { a: reject('a'), b: null, c: boom('c') }, stopped: ['c', 'b', 'a'], error: 'c' },
  ]) {
    const log = [];
    const list = Object.entries(stops).map(([n, s]) => peer(log, n, s ?? undefined).stop);
    const done = stopAll(list);
    if (error) await assert.rejects(done, { message: error }, name);
    else await done;
    assert.deepEqual(log, stopped, name);
    // Nothing is stopped twice.
    await stopAll(list);
    assert.deepEqual(log, stopped, name);
  }
});

test('peers started together are all stopped even when one of them did not start', async () => {
  for (const { name, starts, started, stopped, error } of [
    { name: 'all start', starts: ['a', 'b', 'c'], started: ['a', 'b', 'c'], stopped: ['c', 'b', 'a'], error: null },
    { name: 'the first fails', starts: [reject('a'), 'b', 'c'], started: null, stopped: ['c', 'b'], error: 'a' },
    { name: 'the last fails at once', starts: ['a', 'b', boom('c')], started: null, stopped: ['b', 'a'], error: 'c' },
    { name: 'two fail', starts: ['a', reject('b'), reject('c')], started: null, stopped: ['a'], error: 'b' },
  ]) {
    const log = [];
    const stops = [() => log.push('before')];
    const call = startAll(
      stops,
      starts.map((s) => (typeof s === 'string' ? async () => peer(log, s) : s)),
    );
    if (error) await assert.rejects(call, { message: error }, name);
    else assert.deepEqual((await call).map((p) => p.name), started, name);
    await stopAll(stops);
    assert.deepEqual(log, [...stopped, 'before'], name);
  }
});
