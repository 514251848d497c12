// The replies of the packages routes as this screen reads them.

export type Trust = "official" | "trusted" | "unsigned" | "unknown_signer";

export interface PackageSummary {
  name: string;
  version: string;
  title: string;
  description: string;
  author: string;
  license: string;
  requires: string;
  homepage: string | null;
  trust: Trust;
  key_id: string | null;
  sha256: string;
  warning: boolean;
  source: string;
  installed_at: string;
  installed_by: string;
  active: boolean;
  inactive_reason: string | null;
  contents: Record<string, unknown[]>;
}

export interface PaletteEntry {
  ref: string;
  package: string;
  package_title: string;
  version: string;
  id: string;
  title: string | null;
  description: string | null;
}

export interface PackagesListing {
  packages: PackageSummary[];
  palette: PaletteEntry[];
  policy: { allow_unsigned: boolean; catalogue_url: string; trusted_publishers: string[]; kelm_loom_version: string; official_key: { id: string; public_key: string } };
}

export interface CatalogueEntry {
  name?: unknown;
  version?: unknown;
  installed_version?: string | null;
  update_available?: boolean;
  [key: string]: unknown;
}

export interface CatalogueView {
  ok: true;
  offline: boolean;
  catalogue_url: string;
  packages: unknown[];
}

export interface Inspection {
  ok: true;
  mode: "install" | "upgrade" | "same" | "older";
  installed_version: string | null;
  manifest: { name: string; version: string; title?: string; description?: string; author?: string; license?: string; requires?: string; [key: string]: unknown };
  trust: Trust;
  key_id: string | null;
  sha256: string;
  warnings: string[];
  contents: Record<string, number>;
  source: "catalogue" | "upload";
}

export interface PackageUse {
  node: string;
  flow: string;
  kind: string;
  target: string;
}

// What inspect, install and upgrade are sent: a catalogue name or a file.
export type PackageRequest = { name: string; version?: string } | { bundle: unknown };
