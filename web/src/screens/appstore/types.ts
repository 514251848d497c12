// The replies of the apps definition routes as this screen reads them.

export interface AppSummary {
  id: string;
  slug: string;
  title: string;
  description: string | null;
  icon: string | null;
  primary: string | null;
  published: boolean;
  dirty: boolean;
  rev: number;
  published_rev: number;
  updated_at: string;
  updated_by: string;
  published_at: string | null;
  published_by: string | null;
}

export interface AppEntry {
  id: string;
  slug: string;
  draft: unknown;
  published: unknown;
  rev: number;
  published_rev: number;
  updated_at: string;
  updated_by: string;
  published_at: string | null;
  published_by: string | null;
}

export interface Finding {
  path: string;
  message: string;
}

export interface ValidateReply {
  ok: boolean;
  errors: Finding[];
  warnings: Finding[];
}

export interface SaveReply {
  ok: true;
  app: AppEntry;
  warnings?: Finding[];
}
