// Latency benchmark of our OPC UA server, run by bench/opcua_server/run.sh.
// Usage: node latency.mjs API_URL TOKEN [SAMPLES]
// Finds the server's endpoint in GET /api/status, subscribes to
// lat-1.metadata.seq (anonymous; None unless OPCUA_CLIENT_POLICY says), then
// SAMPLES times posts a record carrying a new seq to POST
// /api/ingest/bench/lat-1 (the flow sends it to the hub) and times, from just before the POST, both the POST's answer and
// the data change notification carrying that seq. Prints the p50 and p99 of
// each and their ratio. OPCUA_CLIENT_PKI is the client's certificate store.
import "./quick_selfcheck.mjs";
import { AttributeIds, TimestampsToReturn, ClientMonitoredItem } from "node-opcua";
import { createPeerClient } from "./peer_client.mjs";

const [api, token, samplesText] = process.argv.slice(2);
const samples = Number(samplesText || 500);
const headers = { Authorization: "Bearer " + token, "Content-Type": "application/json" };
const node = "ns=2;s=lat-1.metadata.seq";

function post(seq) {
  const body = JSON.stringify({
    source: "bench",
    timestamp: new Date().toISOString(),
    machine: { id: "lat-1" },
    status: { state: "running" },
    metadata: { seq },
  });
  return fetch(api + "/api/ingest/bench/lat-1", { method: "POST", headers, body }).then((r) => r.text());
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function main() {
  const status = await (await fetch(api + "/api/status", { headers })).json();
  const endpoint = status.opcua_server.endpoint;
  // Seq values with a fraction stay Double in the address space.
  await post(0.5);
  const client = createPeerClient("KelmLoomLatencyBench");
  await client.connect(endpoint);
  const session = await client.createSession();
  for (let i = 0; ; i++) {
    const read = await session.read({ nodeId: node, attributeId: AttributeIds.Value });
    if (read.statusCode.name === "Good") break;
    if (i > 100) throw new Error("the first record did not reach the address space: " + read.statusCode.name);
    await sleep(50);
  }
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: 0,
    requestedLifetimeCount: 1000,
    requestedMaxKeepAliveCount: 10,
    maxNotificationsPerPublish: 100,
    publishingEnabled: true,
    priority: 1,
  });
  const item = ClientMonitoredItem.create(
    subscription,
    { nodeId: node, attributeId: AttributeIds.Value },
    { samplingInterval: 0, discardOldest: true, queueSize: 10 },
    TimestampsToReturn.Both,
  );
  const waiting = new Map();
  item.on("changed", (dataValue) => {
    const resolve = waiting.get(dataValue.value.value);
    if (resolve) resolve(performance.now());
  });
  await new Promise((resolve) => item.once("initialized", resolve));

  const notified = [];
  const answered = [];
  let lost = 0;
  for (let i = 1; i <= samples; i++) {
    // A random pause, so that the posts do not fall into step with the
    // server's sampling and publishing.
    await sleep(Math.random() * 50);
    const seq = i + 0.5;
    const arrived = new Promise((resolve) => {
      waiting.set(seq, resolve);
      setTimeout(() => resolve(undefined), 5000);
    });
    const start = performance.now();
    await post(seq);
    answered.push(performance.now() - start);
    const at = await arrived;
    waiting.delete(seq);
    if (at === undefined) lost++;
    else notified.push(at - start);
  }
  await subscription.terminate();
  await session.close();
  await client.disconnect();

  const line = (name, values) =>
    console.log(`${name.padEnd(36)} p50 ${percentile(values, 50).toFixed(2)} ms   p99 ${percentile(values, 99).toFixed(2)} ms`);
  console.log(`samples ${samples}, notifications lost ${lost}`);
  line("record in -> notification at client", notified);
  line("POST /api/ingest answered (floor)", answered);
  console.log(
    `ratio notification/POST               p50 ${(percentile(notified, 50) / percentile(answered, 50)).toFixed(1)}` +
      `   p99 ${(percentile(notified, 99) / percentile(answered, 99)).toFixed(1)}`,
  );
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error("latency.mjs: " + (err && err.message ? err.message : err));
    process.exit(1);
  },
);
