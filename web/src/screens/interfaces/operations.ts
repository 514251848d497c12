// The operations of the published OpenAPI document grouped by tag, the tags
// in the document's own order; an operation under several tags shows under
// each, one without tags under "Other".
import type { OpenApiDocument, OpenApiOperation, Operation, TagGroup } from "./types";

const METHODS = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
const UNTAGGED = "Other";

export function operationsByTag(doc: OpenApiDocument): TagGroup[] {
  const groups = new Map<string, TagGroup>();
  const group = (tag: string, description = "") => {
    let g = groups.get(tag);
    if (!g) {
      g = { tag, description, operations: [] };
      groups.set(tag, g);
    }
    return g;
  };
  for (const t of doc.tags ?? []) {
    if (typeof t?.name === "string") group(t.name, typeof t.description === "string" ? t.description : "");
  }
  for (const [path, item] of Object.entries(doc.paths ?? {})) {
    if (item === null || typeof item !== "object") continue;
    for (const method of METHODS) {
      const op = item[method] as OpenApiOperation | undefined;
      if (op === null || typeof op !== "object") continue;
      const operation: Operation = {
        method: method.toUpperCase(),
        path,
        summary: typeof op.summary === "string" ? op.summary : "",
        operationId: typeof op.operationId === "string" ? op.operationId : "",
      };
      const tags = Array.isArray(op.tags) ? op.tags.filter((t): t is string => typeof t === "string") : [];
      for (const tag of tags.length ? tags : [UNTAGGED]) group(tag).operations.push(operation);
    }
  }
  // "Other" keeps its place when the document lists it as a tag of its own.
  const listed = (doc.tags ?? []).some((t) => t?.name === UNTAGGED);
  const other = listed ? undefined : groups.get(UNTAGGED);
  const ordered = [...groups.values()].filter((g) => g !== other && g.operations.length > 0);
  return other && other.operations.length ? [...ordered, other] : ordered;
}
