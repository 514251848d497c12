// A node-opcua client for the tests of our OPC UA server.
// Usage: node client.mjs ENDPOINT NODE_ID [WAIT_FOR]
// Connects (OPCUA_CLIENT_POLICY: None, Basic256Sha256, Aes128_Sha256_RsaOaep
// or Aes256_Sha256_RsaPss; OPCUA_CLIENT_MODE: None, Sign or SignAndEncrypt;
// OPCUA_CLIENT_USER and OPCUA_CLIENT_PASSWORD for a user name login, else
// anonymous), lists the server's endpoints, browses the Objects folder,
// reads NODE_ID, subscribes to it until a value equal to WAIT_FOR arrives
// (when given), tries to write it, and prints one JSON object with what it
// saw. While subscribed it prints the line "subscribed" once the monitored
// item is in place, so that a caller can change the value only then. Exit
// status 0 when the session opened; 1 with {"error": "..."} when it did not.
// OPCUA_CLIENT_PKI is the folder of the client's own certificate store.
import "./quick_selfcheck.mjs";
import {
  MessageSecurityMode,
  AttributeIds,
  TimestampsToReturn,
  ClientMonitoredItem,
  DataType,
  UserTokenType,
} from "node-opcua";
import { createPeerClient } from "./peer_client.mjs";

const [endpoint, nodeId, waitFor] = process.argv.slice(2);
const out = {};

async function main() {
  const client = createPeerClient("KelmLoomPeerClient");
  await client.connect(endpoint);
  // "<policy>/<mode>" per endpoint, in the server's order.
  const endpoints = await client.getEndpoints();
  out.endpoints = endpoints.map(
    (e) => e.securityPolicyUri.split("#").pop() + "/" + MessageSecurityMode[e.securityMode],
  );
  const user = process.env.OPCUA_CLIENT_USER;
  const session = user
    ? await client.createSession({
        type: UserTokenType.UserName,
        userName: user,
        password: process.env.OPCUA_CLIENT_PASSWORD || "",
      })
    : await client.createSession();
  out.session = true;
  const browsed = await session.browse("ns=0;i=85");
  out.browse = browsed.references.map((r) => r.browseName.name);
  const read = await session.read({ nodeId, attributeId: AttributeIds.Value });
  out.read = { status: read.statusCode.name, value: read.value.value };
  const sessions = await session.read({ nodeId: "ns=0;i=2277", attributeId: AttributeIds.Value });
  out.sessions = sessions.value.value;

  if (waitFor !== undefined) {
    const subscription = await session.createSubscription2({
      requestedPublishingInterval: 100,
      requestedLifetimeCount: 100,
      requestedMaxKeepAliveCount: 10,
      maxNotificationsPerPublish: 100,
      publishingEnabled: true,
      priority: 1,
    });
    const item = ClientMonitoredItem.create(
      subscription,
      { nodeId, attributeId: AttributeIds.Value },
      { samplingInterval: 50, discardOldest: true, queueSize: 10 },
      TimestampsToReturn.Both,
    );
    out.notifications = [];
    out.qualities = [];
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no notification of " + waitFor)), 20000);
      item.on("initialized", () => console.log("subscribed"));
      item.on("changed", (dataValue) => {
        out.notifications.push(dataValue.value.value);
        out.qualities.push(dataValue.statusCode.name);
        if (String(dataValue.value.value) === waitFor) {
          clearTimeout(timer);
          resolve();
        }
      });
    });
    await subscription.terminate();
  }

  const written = await session.write({
    nodeId,
    attributeId: AttributeIds.Value,
    value: { value: { dataType: DataType.Double, value: 1 } },
  });
  out.write = written.name;
  await session.close();
  await client.disconnect();
}

main().then(
  () => {
    console.log(JSON.stringify(out));
    process.exit(0);
  },
  (err) => {
    out.error = String(err && err.message ? err.message : err);
    console.log(JSON.stringify(out));
    process.exit(1);
  },
);
