// The packages screen's decisions: how a trust word reads, what an
// inspected file may do next, a chosen file read as a bundle, and the
// details a refusal carries.
import { ApiError } from "../../api/client";
import type { CatalogueEntry, Inspection, PackageUse, Trust } from "./types";

export interface TrustWords {
  label: string;
  tone: "ok" | "warn";
}

export function trustWords(trust: Trust | string, keyId: string | null): TrustWords {
  switch (trust) {
    case "official":
      return { label: "official (signed by KelmCo)", tone: "ok" };
    case "trusted":
      return { label: `trusted publisher (key ${keyId ?? "?"})`, tone: "ok" };
    case "unsigned":
      return { label: "unsigned: nobody vouches for it", tone: "warn" };
    case "unknown_signer":
      return { label: `unknown signer (key ${keyId ?? "?"}, not verified)`, tone: "warn" };
    default:
      return { label: `unknown trust '${trust}'`, tone: "warn" };
  }
}

export type NextStep = { action: "install" | "upgrade"; label: string } | { action: null; reason: string };

export function nextStep(inspection: Pick<Inspection, "mode" | "installed_version" | "manifest">): NextStep {
  const { name, version } = inspection.manifest;
  switch (inspection.mode) {
    case "install":
      return { action: "install", label: `Install ${name} ${version}` };
    case "upgrade":
      return { action: "upgrade", label: `Upgrade ${name} from ${inspection.installed_version} to ${version}` };
    case "same":
      return { action: null, reason: `${name} ${version} is already installed.` };
    default:
      return { action: null, reason: `${name} ${inspection.installed_version} is installed, which is newer than ${version}; uninstall it first to go back.` };
  }
}

export type ReadBundle = { ok: true; bundle: unknown } | { ok: false; message: string };

export function readBundle(text: string): ReadBundle {
  try {
    const bundle: unknown = JSON.parse(text);
    if (bundle === null || typeof bundle !== "object" || Array.isArray(bundle)) return { ok: false, message: "This file is not a package file (a JSON object with format and payload)." };
    return { ok: true, bundle };
  } catch {
    return { ok: false, message: "This file is not a package file: it is not JSON." };
  }
}

// The flow nodes that keep an uninstall from happening, from its 409 reply.
export function usesOf(err: unknown): PackageUse[] {
  if (!(err instanceof ApiError) || err.body === null || typeof err.body !== "object") return [];
  const uses = (err.body as { in_use?: unknown }).in_use;
  return Array.isArray(uses) ? (uses as PackageUse[]) : [];
}

const SHOWN = new Set(["name", "version", "title", "description", "installed_version", "update_available", "versions"]);

// The catalogue is someone else's document: members this screen does not
// know are shown as text, one line each.
export function otherMembers(entry: CatalogueEntry): [string, string][] {
  return Object.entries(entry)
    .filter(([k]) => !SHOWN.has(k))
    .map(([k, v]) => [k, typeof v === "string" ? v : JSON.stringify(v)]);
}

export function text(value: unknown): string {
  return typeof value === "string" ? value : value === undefined || value === null ? "" : JSON.stringify(value);
}

export function contentWords(contents: Record<string, number | unknown[]>): string {
  const count = (v: number | unknown[]) => (Array.isArray(v) ? v.length : v);
  const parts = Object.entries(contents)
    .filter(([, v]) => count(v) > 0)
    .map(([k, v]) => `${count(v)} ${k === "openapi" ? "OpenAPI document(s)" : k === "subflows" ? "sub-flow(s)" : `${k.replace(/s$/, "")}(s)`}`);
  return parts.length ? parts.join(", ") : "nothing";
}
