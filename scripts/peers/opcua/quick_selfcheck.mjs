// Imported first by every node-opcua peer script, before node-opcua itself.
// node-opcua makes RSA keys as it starts, and making them was most of a
// peer's start-up (about a processor-second of a server's four):
// - when it loads, it checks that this Node.js can still decrypt RSA PKCS#1
//   v1.5 (the CVE-2023-46809 revert) with a freshly made 4096-bit key. The
//   check works with any RSA key, so it gets a 1024-bit one; no peer asks for
//   a 4096-bit RSA-OAEP key otherwise.
// - every certificate store it opens without a key of its own (a server's,
//   its user store, a client's) gets a new 2048-bit signing key, and a peer
//   in a fresh directory opens two. Those are one key pair instead, made
//   once and kept beside the installed packages; each store still makes its
//   own certificate, with its own serial number, from it.
import { webcrypto } from "node:crypto";
import fs from "node:fs";

const subtle = webcrypto.subtle;
const generateKey = subtle.generateKey.bind(subtle);
const keyFile = new URL("./node_modules/.cache/kelm-peer-keys/rsa2048-sha256.jwk", import.meta.url);

function isStoreKey(algorithm, extractable, usages) {
  return (
    algorithm?.name === "RSASSA-PKCS1-v1_5" &&
    algorithm.modulusLength === 2048 &&
    (algorithm.hash?.name ?? algorithm.hash) === "SHA-256" &&
    Buffer.from(algorithm.publicExponent ?? []).equals(Buffer.from([1, 0, 1])) &&
    extractable === true &&
    [...usages].sort().join() === "sign,verify"
  );
}

async function importPair(jwk, algorithm) {
  const { kty, n, e } = jwk;
  return {
    privateKey: await subtle.importKey("jwk", jwk, algorithm, true, ["sign"]),
    publicKey: await subtle.importKey("jwk", { kty, n, e }, algorithm, true, ["verify"]),
  };
}

// The kept pair, or a new one that is kept for the next peer. Peers that
// start together may each make one; the last rename wins, and every one of
// them uses a whole key.
async function storeKeyPair(algorithm, extractable, usages) {
  try {
    return await importPair(JSON.parse(fs.readFileSync(keyFile, "utf8")), algorithm);
  } catch {
    const pair = await generateKey(algorithm, extractable, usages);
    try {
      const dir = new URL(".", keyFile);
      fs.mkdirSync(dir, { recursive: true });
      const partial = new URL(`${process.pid}.partial`, dir);
      fs.writeFileSync(partial, JSON.stringify(await subtle.exportKey("jwk", pair.privateKey)), { mode: 0o600 });
      fs.renameSync(partial, keyFile);
    } catch {
      // Not kept: the next peer makes its own.
    }
    return pair;
  }
}

subtle.generateKey = (algorithm, extractable, usages, ...rest) => {
  if (algorithm?.name === "RSA-OAEP" && algorithm.modulusLength === 4096)
    return generateKey({ ...algorithm, modulusLength: 1024 }, extractable, usages, ...rest);
  if (isStoreKey(algorithm, extractable, usages)) return storeKeyPair(algorithm, extractable, usages);
  return generateKey(algorithm, extractable, usages, ...rest);
};
