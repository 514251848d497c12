// A throw-away OPC UA server for the client tests (started by ../opcua.sh).
// Usage: node server.mjs DIR. Writes DIR/endpoint once listening and one line
// "Read <count>" per Read request to DIR/requests.log.
//
// Namespace 1 holds, under the object "Kelm":
//   ns=1;s=<Type> for every built-in scalar type (Boolean ... DiagnosticInfo
//   where the server can hold it), ns=1;s=DoubleArray, ns=1;s=Int32Array,
//   ns=1;s=StringArray, ns=1;s=Counter (a Double that goes up every 100 ms),
//   ns=1;s=Big (a ByteString of OPCUA_PEER_BIG_BYTES bytes, 200000 by default),
//   ns=1;s=Tick0 ... Tick<n-1> (Doubles that all change every 100 ms, n =
//   OPCUA_PEER_TICKS, none by default), ns=1;s=Level (a Double with an
//   EURange, for percent deadbands; Counter has none).
// Environment: OPCUA_PEER_PORT (free port), OPCUA_PEER_MAX_NODES_PER_READ
// (operation limit, 0 = none), OPCUA_PEER_BIG_BYTES, OPCUA_PEER_TICKS,
// OPCUA_PEER_MAX_SUBSCRIPTIONS (the server's subscription limit, none by
// default).
// Security (all optional): OPCUA_PEER_SECURITY=1 offers None and every
// secured policy in modes Sign and SignAndEncrypt (OPCUA_PEER_DEPRECATED=1
// adds Basic128Rsa15 and Basic256); OPCUA_PEER_USER and OPCUA_PEER_PASSWORD
// add a user name login; OPCUA_PEER_TOKEN_LIFETIME_MS the secure channel
// token lifetime; OPCUA_PEER_CERT and OPCUA_PEER_KEY (PEM files) replace the
// server's own certificate. Client certificates are accepted unseen.
import "./quick_selfcheck.mjs";
import fs from "node:fs";
import path from "node:path";
import {
  OPCUAServer,
  OPCUACertificateManager,
  Variant,
  DataType,
  VariantArrayType,
  MessageSecurityMode,
  SecurityPolicy,
  StatusCodes,
  QualifiedName,
  LocalizedText,
  coerceNodeId,
} from "node-opcua";

const dir = process.argv[2];
const port = Number(process.env.OPCUA_PEER_PORT || 0);
const maxNodesPerRead = Number(process.env.OPCUA_PEER_MAX_NODES_PER_READ || 0);
const bigBytes = Number(process.env.OPCUA_PEER_BIG_BYTES || 200000);
const ticks = Number(process.env.OPCUA_PEER_TICKS || 0);
const maxSubscriptions = Number(process.env.OPCUA_PEER_MAX_SUBSCRIPTIONS || 0);

const secured = process.env.OPCUA_PEER_SECURITY === "1";
const deprecated = process.env.OPCUA_PEER_DEPRECATED === "1";
const user = process.env.OPCUA_PEER_USER;
const password = process.env.OPCUA_PEER_PASSWORD;
const tokenLifetime = Number(process.env.OPCUA_PEER_TOKEN_LIFETIME_MS || 0);
const policies = secured
  ? [
      SecurityPolicy.None,
      SecurityPolicy.Basic256Sha256,
      SecurityPolicy.Aes128_Sha256_RsaOaep,
      SecurityPolicy.Aes256_Sha256_RsaPss,
      ...(deprecated ? [SecurityPolicy.Basic128Rsa15, SecurityPolicy.Basic256] : []),
    ]
  : [SecurityPolicy.None];
const modes = secured
  ? [MessageSecurityMode.None, MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt]
  : [MessageSecurityMode.None];

const certificateManager = new OPCUACertificateManager({
  automaticallyAcceptUnknownCertificate: true,
  rootFolder: path.join(dir, "pki"),
});

const server = new OPCUAServer({
  port,
  hostname: "127.0.0.1",
  resourcePath: "/kelm",
  serverCertificateManager: certificateManager,
  securityPolicies: policies,
  securityModes: modes,
  allowAnonymous: true,
  ...(user ? { userManager: { isValidUser: (name, secret) => name === user && secret === password } } : {}),
  ...(tokenLifetime > 0 ? { defaultSecureTokenLifetime: tokenLifetime } : {}),
  ...(process.env.OPCUA_PEER_CERT
    ? { certificateFile: process.env.OPCUA_PEER_CERT, privateKeyFile: process.env.OPCUA_PEER_KEY }
    : {}),
  serverCapabilities: {
    maxSessions: 50,
    ...(maxSubscriptions > 0 ? { maxSubscriptions, maxSubscriptionsPerSession: maxSubscriptions } : {}),
    operationLimits: maxNodesPerRead > 0 ? { maxNodesPerRead } : {},
  },
});

await server.initialize();
const addressSpace = server.engine.addressSpace;
const ns = addressSpace.getOwnNamespace();
const device = ns.addObject({ organizedBy: addressSpace.rootFolder.objects, browseName: "Kelm" });

const scalars = [
  ["Boolean", DataType.Boolean, true],
  ["SByte", DataType.SByte, -5],
  ["Byte", DataType.Byte, 200],
  ["Int16", DataType.Int16, -1234],
  ["UInt16", DataType.UInt16, 54321],
  ["Int32", DataType.Int32, -123456],
  ["UInt32", DataType.UInt32, 4000000000],
  ["Int64", DataType.Int64, [0xffffffff, 0xfffffffe]],
  ["UInt64", DataType.UInt64, [0, 123456789]],
  ["Float", DataType.Float, 1.5],
  ["Double", DataType.Double, 3.25],
  ["String", DataType.String, "hello"],
  ["DateTime", DataType.DateTime, new Date(Date.UTC(2024, 0, 2, 3, 4, 5))],
  ["Guid", DataType.Guid, "72962B91-FA75-4AE6-8D28-B404DC7DAF63"],
  ["ByteString", DataType.ByteString, Buffer.from([1, 2, 3])],
  ["XmlElement", DataType.XmlElement, "<a/>"],
  ["NodeId", DataType.NodeId, coerceNodeId("ns=1;i=42")],
  ["StatusCode", DataType.StatusCode, StatusCodes.BadNodeIdUnknown],
  ["QualifiedName", DataType.QualifiedName, new QualifiedName({ namespaceIndex: 1, name: "Q" })],
  ["LocalizedText", DataType.LocalizedText, new LocalizedText({ locale: "en", text: "Hi" })],
];

function constant(name, dataType, value, arrayType) {
  const variant = new Variant({ dataType, value, arrayType: arrayType ?? VariantArrayType.Scalar });
  ns.addVariable({
    componentOf: device,
    nodeId: `s=${name}`,
    browseName: name,
    dataType: DataType[dataType],
    valueRank: arrayType === VariantArrayType.Array ? 1 : -1,
    minimumSamplingInterval: 100,
    value: { get: () => variant },
  });
}

for (const [name, dataType, value] of scalars) constant(name, dataType, value);
constant("DoubleArray", DataType.Double, new Float64Array([1.5, 2.5]), VariantArrayType.Array);
constant("Int32Array", DataType.Int32, new Int32Array([1, -2, 3]), VariantArrayType.Array);
constant("StringArray", DataType.String, ["a", "b"], VariantArrayType.Array);
constant("Big", DataType.ByteString, Buffer.alloc(bigBytes, 7));

let counter = 0;
setInterval(() => {
  counter += 1;
}, 100);
ns.addVariable({
  componentOf: device,
  nodeId: "s=Counter",
  browseName: "Counter",
  dataType: "Double",
  minimumSamplingInterval: 100,
  value: { get: () => new Variant({ dataType: DataType.Double, value: counter }) },
});

for (let i = 0; i < ticks; i += 1) {
  ns.addVariable({
    componentOf: device,
    nodeId: `s=Tick${i}`,
    browseName: `Tick${i}`,
    dataType: "Double",
    minimumSamplingInterval: 100,
    value: { get: () => new Variant({ dataType: DataType.Double, value: counter + i }) },
  });
}

ns.addAnalogDataItem({
  componentOf: device,
  nodeId: "s=Level",
  browseName: "Level",
  dataType: "Double",
  engineeringUnitsRange: { low: 0, high: 100 },
  minimumSamplingInterval: 100,
  value: { get: () => new Variant({ dataType: DataType.Double, value: counter % 100 }) },
});

// Written at once, so a test reads every request it made.
const requestLog = path.join(dir, "requests.log");
server.on("request", (request) => {
  if (request.nodesToRead) fs.appendFileSync(requestLog, `Read ${request.nodesToRead.length}\n`);
});

await server.start();
fs.writeFileSync(path.join(dir, "endpoint.tmp"), `opc.tcp://127.0.0.1:${server.endpoints[0].port}/kelm`);
fs.renameSync(path.join(dir, "endpoint.tmp"), path.join(dir, "endpoint"));

const stop = async () => {
  await server.shutdown(0);
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
