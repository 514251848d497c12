// Imported first by every node-opcua peer script, before node-opcua itself.
// When node-opcua loads, it checks that this Node.js can still decrypt RSA
// PKCS#1 v1.5 (the CVE-2023-46809 revert) with a freshly made 4096-bit key.
// That key costs 0.7 to 5 processor-seconds in every server and client the
// tests start, most of their start-up; the check works with any RSA key, so
// it gets a 2048-bit one. No peer asks for a 4096-bit RSA-OAEP key otherwise.
import { webcrypto } from "node:crypto";

const subtle = webcrypto.subtle;
const generateKey = subtle.generateKey.bind(subtle);
subtle.generateKey = (algorithm, ...rest) =>
  generateKey(
    algorithm?.name === "RSA-OAEP" && algorithm.modulusLength === 4096
      ? { ...algorithm, modulusLength: 2048 }
      : algorithm,
    ...rest,
  );
