// The three states every screen shows besides its data: loading, an error
// in words, and nothing to show yet.
import type { ReactNode } from "react";
import { describeError } from "./errors";
import type { Loaded } from "./useApi";

export function Loading({ what = "" }: { what?: string }) {
  return <p className="muted loading">Loading{what ? ` ${what}` : ""}…</p>;
}

export function ErrorText({ error, doing = "" }: { error: unknown; doing?: string }) {
  if (!error) return null;
  return (
    <p className="error" role="alert">
      {describeError(error, doing)}
    </p>
  );
}

export function Empty({ children }: { children: ReactNode }) {
  return <p className="empty muted">{children}</p>;
}

// Renders a loaded reply: loading first, the error when there is no reply to
// show (a failed refresh keeps the last reply and shows the error above it),
// the empty text when `isEmpty` says so, else `children(data)`.
export function AsyncView<T>({
  loaded,
  what,
  isEmpty,
  empty,
  children,
}: {
  loaded: Loaded<T>;
  what: string;
  isEmpty?: (data: T) => boolean;
  empty?: ReactNode;
  children: (data: T) => ReactNode;
}) {
  const { data, error, loading } = loaded;
  if (loading && data === null) return <Loading what={what} />;
  if (data === null) return <ErrorText error={error} doing={`load ${what}`} />;
  return (
    <>
      <ErrorText error={error} doing={`refresh ${what}`} />
      {isEmpty?.(data) ? <Empty>{empty ?? `No ${what} yet.`}</Empty> : children(data)}
    </>
  );
}
