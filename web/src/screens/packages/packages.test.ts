// How the packages screen reads trust, inspections, files and refusals.
import { describe, expect, it } from "vitest";
import { ApiError } from "../../api/client";
import { contentWords, nextStep, otherMembers, readBundle, trustWords, usesOf } from "./packages";

describe("trustWords", () => {
  it.each([
    ["official", null, "ok", /official/],
    ["trusted", "acme-1", "ok", /acme-1/],
    ["unsigned", null, "warn", /unsigned/],
    ["unknown_signer", "x-9", "warn", /x-9, not verified/],
    ["something new", null, "warn", /something new/],
  ])("%s", (trust, key, tone, label) => {
    const words = trustWords(trust, key);
    expect(words.tone).toBe(tone);
    expect(words.label).toMatch(label);
  });
});

describe("nextStep", () => {
  const manifest = { name: "com.acme.pack", version: "1.1.0" };
  it.each([
    ["install", null, { action: "install" }],
    ["upgrade", "1.0.0", { action: "upgrade", label: "Upgrade com.acme.pack from 1.0.0 to 1.1.0" }],
    ["same", "1.1.0", { action: null, reason: "com.acme.pack 1.1.0 is already installed." }],
    ["older", "2.0.0", { action: null }],
  ] as const)("mode %s", (mode, installed, expected) => {
    expect(nextStep({ mode, installed_version: installed, manifest })).toMatchObject(expected);
  });
});

describe("readBundle", () => {
  it("reads a package file", () => expect(readBundle('{"format":"kelm-loom-package/1","payload":{}}')).toMatchObject({ ok: true }));
  it.each([["not JSON", "PK\u0003\u0004"], ["an array", "[]"], ["a string", '"x"']])("refuses %s", (_, t) => expect(readBundle(t).ok).toBe(false));
});

describe("usesOf", () => {
  it("lists the nodes of an in-use refusal", () => {
    const uses = [{ node: "n1", flow: "f", kind: "subflow", target: "pkg:a/b" }];
    expect(usesOf(new ApiError(409, "in use", { ok: false, code: "in_use", in_use: uses }))).toEqual(uses);
  });
  it.each([["another refusal", new ApiError(404, "x", { ok: false })], ["no body", new ApiError(500, "x")], ["not an API error", new Error("x")]])("none for %s", (_, err) =>
    expect(usesOf(err)).toEqual([]),
  );
});

describe("otherMembers", () => {
  it("shows the keys the screen does not know as text", () => {
    expect(otherMembers({ name: "a", version: "1", publisher: "<b>Acme</b>", size: 12, signed: { key: "k" } })).toEqual([
      ["publisher", "<b>Acme</b>"],
      ["size", "12"],
      ["signed", '{"key":"k"}'],
    ]);
  });
});

describe("contentWords", () => {
  it.each([
    [{ subflows: 2, examples: 0, apps: 1, openapi: 0, events: 0 }, "2 sub-flow(s), 1 app(s)"],
    [{ subflows: [{}], openapi: [{}, {}] }, "1 sub-flow(s), 2 OpenAPI document(s)"],
    [{ subflows: 0 }, "nothing"],
  ])("%j", (contents, words) => expect(contentWords(contents)).toBe(words));
});
