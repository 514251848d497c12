// Grouping the published document's operations by tag.
import { describe, expect, it } from "vitest";
import { operationsByTag } from "./operations";

describe("operationsByTag", () => {
  it("keeps the document's tag order and drops empty tags", () => {
    const groups = operationsByTag({
      tags: [
        { name: "Webhooks", description: "Signed webhooks." },
        { name: "Empty" },
        { name: "Management API", description: "Routes." },
      ],
      paths: {
        "/api/health": { get: { tags: ["Management API"], summary: "Health", operationId: "health" } },
        "/hooks/a": { post: { tags: ["Webhooks"], summary: "Hook a" }, parameters: [] },
      },
    });
    expect(groups.map((g) => [g.tag, g.description, g.operations.map((o) => `${o.method} ${o.path}`)])).toEqual([
      ["Webhooks", "Signed webhooks.", ["POST /hooks/a"]],
      ["Management API", "Routes.", ["GET /api/health"]],
    ]);
  });

  it.each([
    ["no tags", { get: { summary: "x" } }, [["Other", ["GET /p"]]]],
    ["a tag the document does not list", { put: { tags: ["Extra"] } }, [["Extra", ["PUT /p"]]]],
    ["two tags", { get: { tags: ["A", "B"] } }, [["A", ["GET /p"]], ["B", ["GET /p"]]]],
    ["tags that are not strings", { get: { tags: [7, null] } }, [["Other", ["GET /p"]]]],
    ["members that are not methods", { summary: "s", servers: [], get: null }, []],
  ])("an operation with %s", (_, item, expected) => {
    const groups = operationsByTag({ paths: { "/p": item as Record<string, unknown> } });
    expect(groups.map((g) => [g.tag, g.operations.map((o) => `${o.method} ${o.path}`)])).toEqual(expected);
  });

  it.each([
    ["not a tag of the document: last", [{ name: "A" }], ["A", "Extra", "Other"]],
    ["a tag of the document: in its place", [{ name: "A" }, { name: "Other" }], ["A", "Other", "Extra"]],
  ])("untagged operations when \"Other\" is %s", (_, tags, order) => {
    const groups = operationsByTag({ tags, paths: { "/a": { get: { tags: ["A"] } }, "/x": { get: { tags: ["Extra"] } }, "/u": { get: {} } } });
    expect(groups.map((g) => g.tag)).toEqual(order);
  });

  it("reads a document without paths or tags", () => expect(operationsByTag({})).toEqual([]));
});
