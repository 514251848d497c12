// The versions past the first page, loaded a page at a time on request.
// They continue from where the first page ended when they were loaded; a
// deploy moves that end up by one, and the version pushed off the first
// page would fall between the two, so they hold only while it stays put.
import type { VersionEntry, VersionsReply } from "./types";

export interface OlderPages {
  after: number | null; // the first page's last version they continue from
  versions: VersionEntry[];
  more: boolean | null;
}

export const NO_OLDER: OlderPages = { after: null, versions: [], more: null };

export function firstPageEnd(first: VersionEntry[]): number | null {
  return first.length ? first[first.length - 1].number : null;
}

// The older pages that still follow the first page without a gap.
export function olderShown(first: VersionEntry[], older: OlderPages): OlderPages {
  const end = firstPageEnd(first);
  return end !== null && older.after === end ? older : NO_OLDER;
}

// One more page, loaded while the first page ended at `after`.
export function withPage(older: OlderPages, after: number, page: VersionsReply): OlderPages {
  const versions = older.after === after ? [...older.versions, ...page.versions] : page.versions;
  return { after, versions, more: page.more };
}
