// Package sub-flows in the palette and what their drop sets.
import { describe, expect, it } from "vitest";
import { droppedFields, packageKinds } from "./packageKinds";

const palette = [
  { ref: "pkg:com.acme.pack/enrich", package_title: "Pack", version: "1.0.0", id: "enrich", title: "Enrich", description: "Adds things." },
  { ref: "pkg:com.acme.pack/clean", package_title: "Pack", version: "1.0.0", id: "clean", title: null, description: null },
];

describe("packageKinds", () => {
  it("offers every sub-flow with its package", () => {
    expect(packageKinds(palette, "")).toEqual([
      { ref: "pkg:com.acme.pack/enrich", label: "Enrich", hint: "Adds things. (Pack 1.0.0)", domId: "palette-pkg-pkg-com-acme-pack-enrich" },
      { ref: "pkg:com.acme.pack/clean", label: "clean", hint: "(Pack 1.0.0)", domId: "palette-pkg-pkg-com-acme-pack-clean" },
    ]);
  });
  it.each([
    ["the title", "ENRICH", ["Enrich"]],
    ["the package", "pack 1.0", ["Enrich", "clean"]],
    ["the reference", "/clean", ["clean"]],
    ["nothing", "zzz", []],
  ])("searches %s", (_, q, labels) => expect(packageKinds(palette, q).map((k) => k.label)).toEqual(labels));
});

describe("droppedFields", () => {
  it.each([
    ["a package reference on a sub-flow call", "subflow", "pkg:a/b", { calls: "pkg:a/b" }],
    ["no reference", "subflow", "", {}],
    ["a reference that is not a package's", "subflow", "other-tab", {}],
    ["a reference on another kind", "http", "pkg:a/b", {}],
  ])("%s", (_, type, ref, fields) => expect(droppedFields(type, ref)).toEqual(fields));
});
