// The sub-flows of installed packages as palette entries: each is a
// sub-flow call node whose `calls` is the package reference ("pkg:…"). The
// drop reads the reference back from the drag and takes nothing else.

export interface PackageSubflow {
  ref: string;
  package_title: string;
  version: string;
  id: string;
  title: string | null;
  description: string | null;
}

export interface PackageKind {
  ref: string;
  label: string;
  hint: string;
  domId: string;
}

// The drag carries the reference under this type beside the kind.
export const REF_DRAG_TYPE = "application/x-kelm-subflow-ref";

export function packageKinds(palette: PackageSubflow[], query: string): PackageKind[] {
  const q = query.trim().toLowerCase();
  return palette
    .map((p) => ({
      ref: p.ref,
      label: p.title || p.id,
      hint: `${p.description ? `${p.description} ` : ""}(${p.package_title} ${p.version})`,
      domId: `palette-pkg-${p.ref.replace(/[^A-Za-z0-9_-]+/g, "-")}`,
    }))
    .filter((k) => !q || `${k.label} ${k.hint} ${k.ref}`.toLowerCase().includes(q));
}

// The fields a dropped sub-flow call starts with: the package reference
// when the drag carried one, else nothing beyond the kind's defaults.
export function droppedFields(type: string, ref: string): Record<string, string> {
  return type === "subflow" && ref.startsWith("pkg:") ? { calls: ref } : {};
}
