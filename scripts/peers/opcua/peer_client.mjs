// The node-opcua client of our peer tests and benchmarks, made one way:
// policy and mode by name (OPCUA_CLIENT_POLICY: None, Basic256Sha256,
// Aes128_Sha256_RsaOaep or Aes256_Sha256_RsaPss; OPCUA_CLIENT_MODE: None,
// Sign or SignAndEncrypt), its certificate store in OPCUA_CLIENT_PKI, no
// reconnection.
import { OPCUAClient, OPCUACertificateManager, MessageSecurityMode, SecurityPolicy } from "node-opcua";

export function createPeerClient(applicationName) {
  return OPCUAClient.create({
    applicationName,
    applicationUri: "urn:kelm-loom:peer-client",
    endpointMustExist: false,
    securityMode: MessageSecurityMode[process.env.OPCUA_CLIENT_MODE || "None"],
    securityPolicy: SecurityPolicy[process.env.OPCUA_CLIENT_POLICY || "None"],
    clientCertificateManager: new OPCUACertificateManager({
      rootFolder: process.env.OPCUA_CLIENT_PKI || "./pki",
      automaticallyAcceptUnknownCertificate: true,
    }),
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
  });
}
