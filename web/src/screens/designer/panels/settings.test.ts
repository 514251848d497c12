// The settings form's field tables and the step from a typed text to the
// node change that stores it.
import { describe, expect, it } from "vitest";
import { NODE_KINDS } from "../kinds";
import { fieldsFor, hasFieldTable, type SettingField } from "./settingFields";
import { parseTyped, readSetting, secretHolding, settingChange, shownText } from "./settingValues";

const field = (type: SettingField["type"], label = "Value"): SettingField => ({ key: "k", label, type });

describe("field tables", () => {
  it("give every node kind a form whose required settings a new node already has", () => {
    for (const kind of NODE_KINDS) {
      expect(hasFieldTable(kind.type), kind.type).toBe(true);
      const node = { type: kind.type, ...kind.defaults };
      for (const f of fieldsFor(node).filter((f) => f.required)) {
        expect(readSetting(node, f.key), `${kind.type}.${f.key}`).not.toBeUndefined();
      }
    }
  });

  it.each([
    ["*", []],
    ["schedule:nightly", ["cron", "timezone", "payload"]],
    ["sftp:orders", ["sftp.host", "sftp.password", "sftp.dir", "sftp.format", "sftp.after", "sftp.cron"]],
    ["imap:inbox", ["imap.host", "imap.security", "imap.password", "imap.mailbox", "imap.interval_secs"]],
    ["webhook:orders", ["webhook"]],
  ])("a source matching %s also asks for %j", (match, keys) => {
    const asked = fieldsFor({ type: "source", match }).map((f) => f.key);
    expect(asked[0]).toBe("match");
    for (const k of keys) expect(asked).toContain(k);
    if (keys.length === 0) expect(asked).toEqual(["match", "label", "disabled"]);
  });

  // The service reads a polled directory's or mailbox's settings, its timing
  // too, from the node's `sftp` or `imap` object: every field of those forms
  // writes into it and into nothing else.
  it.each([
    ["sftp:a", "sftp"],
    ["imap:a", "imap"],
  ])("a source matching %s keeps its settings in `%s`", (match, object) => {
    const node = { type: "source", match };
    for (const f of fieldsFor(node).filter((f) => !["match", "label", "disabled"].includes(f.key))) {
      const value = f.type === "number" ? 5 : f.type === "boolean" ? true : f.options ? f.options[0] : "x";
      expect(Object.keys(settingChange(node, f.key, value).set), f.key).toEqual([object]);
    }
  });

  it("offers only the IMAP security the service takes, and needs a file format", () => {
    const imap = fieldsFor({ type: "source", match: "imap:a" });
    expect(imap.find((f) => f.key === "imap.security")?.options).toEqual(["tls", "none"]);
    expect(imap.find((f) => f.key === "imap.mark_seen")?.defaultOn).toBe(true);
    expect(fieldsFor({ type: "source", match: "sftp:a" }).find((f) => f.key === "sftp.format")?.required).toBe(true);
  });

  it("ask for secrets as references, never as plain text", () => {
    const forms = [...NODE_KINDS.map((k) => ({ type: k.type, ...k.defaults })), { type: "source", match: "sftp:a" }, { type: "source", match: "imap:a" }];
    const secrets = forms.flatMap((n) => fieldsFor(n)).filter((f) => /(password|private_key|passphrase)$/.test(f.key));
    expect(secrets.length).toBeGreaterThan(0);
    for (const f of secrets) expect(f.type, f.key).toBe("secret");
  });
});

describe("settingChange", () => {
  it.each([
    ["sets a top-level member", { id: "n", url: "a" }, "url", "b", { set: { url: "b" }, unset: [] }],
    ["removes a top-level member", { id: "n", url: "a" }, "url", undefined, { set: {}, unset: ["url"] }],
    ["rewrites the object of a nested member", { smtp: { host: "a", port: 25 } }, "smtp.host", "b", { set: { smtp: { host: "b", port: 25 } }, unset: [] }],
    ["removes a nested member only", { smtp: { host: "a", port: 25 } }, "smtp.port", undefined, { set: { smtp: { host: "a" } }, unset: [] }],
    ["makes the object when it is missing", { id: "n" }, "wsse.username", "u", { set: { wsse: { username: "u" } }, unset: [] }],
  ])("%s", (_what, node, key, value, change) => {
    const before = structuredClone(node);
    expect(settingChange(node, key, value)).toEqual(change);
    expect(node).toEqual(before); // the node itself is left as it was
  });
});

describe("secrets", () => {
  it.each([
    [undefined, { kind: "none" }],
    ["", { kind: "none" }],
    ["${secret:smtp_password}", { kind: "secret", name: "smtp_password" }],
    [" ${secret:vault:erp/api#token} ", { kind: "secret", name: "vault:erp/api#token" }],
    ["${SMTP_PASSWORD}", { kind: "env", name: "SMTP_PASSWORD" }],
    ["hunter2", { kind: "clear" }],
    ["${var:PASSWORD}", { kind: "clear" }],
    [42, { kind: "clear" }],
  ])("%j is held as %j", (value, held) => {
    expect(secretHolding(value)).toEqual(held);
  });

  it("never show a value written in clear", () => {
    expect(shownText(field("secret"), "hunter2")).toBe("");
    expect(shownText(field("secret"), "${secret:smtp}")).toBe("smtp");
  });
});

describe("parseTyped", () => {
  it.each([
    ["number", "250", { value: 250 }],
    ["number", " ", { value: undefined }],
    ["number", "12a", { error: "Value must be a number" }],
    ["json", '{"a": [1, 2]}', { value: { a: [1, 2] } }],
    ["json", "{a: 1}", { error: "Value is not valid JSON" }],
    ["json", "", { value: undefined }],
    ["list", "a\n\n b \n", { value: ["a", "b"] }],
    ["list", "\n", { value: undefined }],
    ["secret", "smtp_password", { value: "${secret:smtp_password}" }],
    ["secret", "vault:erp/api#token", { value: "${secret:vault:erp/api#token}" }],
    ["secret", "my password", { error: "Value: give the name of a stored secret (letters, digits, . _ - /)" }],
    ["code", "  return r;\n", { value: "  return r;\n" }],
    ["text", "  ", { value: undefined }],
  ] as const)("%s %j gives %j", (type, typed, result) => {
    expect(parseTyped(field(type), typed)).toEqual(result);
  });

  it("shows what it stores the same way again", () => {
    for (const [type, value] of [
      ["json", { a: 1 }],
      ["list", ["x", "y"]],
      ["number", 5],
      ["text", "t"],
    ] as const) {
      expect(parseTyped(field(type), shownText(field(type), value))).toEqual({ value });
    }
  });
});
