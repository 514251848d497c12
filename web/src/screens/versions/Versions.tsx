// The flow's deployed versions, newest first: who made each and when, what
// changed between any two, and a rollback that makes an old version live
// again as a new one (editors only; viewers and operators only look).
import { useEffect, useState } from "react";
import { api, ApiError, seg } from "../../api/client";
import { hasRole, useSession } from "../../app/session";
import { Action } from "../../ui/Action";
import { describeError, findingsText } from "../../ui/errors";
import { localTime } from "../../ui/time";
import { AsyncView, ErrorText, Loading } from "../../ui/States";
import { Table } from "../../ui/Table";
import { useApi } from "../../ui/useApi";
import { useRequestOrder } from "../../ui/requestOrder";
import { DiffView } from "./DiffView";
import { firstPageEnd, NO_OLDER, olderShown, withPage } from "./pages";
import type { DeployReply, VersionDiff, VersionEntry, VersionsReply } from "./types";
import "./versions.css";

const PAGE = 50;
const POLL_MS = 10_000;

function kindText(v: VersionEntry): string {
  switch (v.kind) {
    case "rollback":
      return v.rollback_of !== null ? `rollback to version ${v.rollback_of}` : "rollback";
    case "promotion":
      return v.source ? `promoted from ${v.source.environment || v.source.name}${v.source.version ? ` version ${v.source.version}` : ""}` : "promotion";
    case "baseline":
      return "first start";
    default:
      return v.kind;
  }
}

function byText(v: VersionEntry): string {
  return v.co_authors.length ? `${v.actor} with ${v.co_authors.join(", ")}` : v.actor;
}

// A refused deploy says why in `error`, or in a list of findings.
function refusalText(err: unknown): Error {
  const findings = err instanceof ApiError ? findingsText(err.body) : null;
  return new Error(findings ? `the flow of that version does not run here: ${findings}` : describeError(err));
}

export default function Versions() {
  const { me } = useSession();
  const canRollBack = hasRole(me, "editor");
  const first = useApi<VersionsReply>(`/api/versions?limit=${PAGE}`, POLL_MS);
  const [olderPages, setOlderPages] = useState(NO_OLDER);
  const [from, setFrom] = useState<number | null>(null);
  const [to, setTo] = useState<number | null>(null);
  const [diff, setDiff] = useState<{ loading: boolean; data: VersionDiff | null; error: unknown }>({
    loading: false,
    data: null,
    error: null,
  });
  const [notice, setNotice] = useState("");

  const current = first.data?.current ?? null;
  const firstPage = first.data?.versions ?? [];
  const older = olderShown(firstPage, olderPages);
  const versions = [...firstPage, ...older.versions];
  const more = older.more ?? first.data?.more ?? false;
  const compares = useRequestOrder();

  // Until someone picks, compare the live version with the one before it.
  useEffect(() => {
    if (!first.data || from !== null || to !== null) return;
    const list = first.data.versions;
    if (list.length >= 2) {
      setFrom(list[1].number);
      setTo(list[0].number);
    }
  }, [first.data, from, to]);

  const loadOlder = async () => {
    const oldest = versions[versions.length - 1];
    const after = firstPageEnd(firstPage);
    const page = await api.get<VersionsReply>(`/api/versions?limit=${PAGE}&before=${oldest.number}`);
    if (after !== null) setOlderPages((o) => withPage(o, after, page));
  };

  const compare = async (a: number, b: number) => {
    const call = compares.begin();
    setFrom(a);
    setTo(b);
    setDiff({ loading: true, data: null, error: null });
    try {
      const data = await api.get<VersionDiff>(`/api/versions/diff?from=${a}&to=${b}`);
      if (compares.isLatest(call)) setDiff({ loading: false, data, error: null });
    } catch (error) {
      if (compares.isLatest(call)) setDiff({ loading: false, data: null, error });
    }
  };

  const rollBack = async (n: number) => {
    try {
      const reply = await api.post<DeployReply>(`/api/versions/${seg(n)}/rollback`, {
        if_version: current ?? undefined,
      });
      const warnings = reply.warnings?.map((w) => w.message).filter(Boolean) ?? [];
      setNotice(
        `Version ${n} is live again as version ${reply.version}.${warnings.length ? ` Warnings: ${warnings.join("; ")}` : ""}`,
      );
      setOlderPages(NO_OLDER);
      await first.reload();
    } catch (err) {
      throw refusalText(err);
    }
  };

  return (
    <section className="versions-screen">
      <h2 id="versions">Versions</h2>
      <p className="muted">
        Every deploy is kept as a numbered version. Compare two of them, or make an older one live again: a
        rollback deploys that version's flow as a new version, so nothing is lost.
      </p>
      {notice && (
        <p id="versions-notice" className="notice" role="status">
          {notice}
        </p>
      )}
      <AsyncView
        loaded={first}
        what="the versions"
        isEmpty={(d) => d.versions.length === 0}
        empty="No version has been deployed yet. The first deploy from the flow designer makes version 1."
      >
        {(d) => (
          <>
            <div className="facts">
              <div className="fact">
                <span>Live version</span>
                <strong id="live-version">{d.current}</strong>
              </div>
              <div className="fact">
                <span>Kept</span>
                <strong>{d.retention === null ? "every version" : `the newest ${d.retention}`}</strong>
              </div>
            </div>
            <Table
              id="versions-table"
              rowKey={(v) => String(v.number)}
              rows={versions}
              columns={[
                {
                  title: "Version",
                  cell: (v) => (
                    <span id={`version-${v.number}`}>
                      {v.number} {v.number === d.current && <span className="badge ok">live</span>}
                    </span>
                  ),
                },
                { title: "Deployed", cell: (v) => <span title={v.deployed_at}>{localTime(v.deployed_at_ms)}</span> },
                { title: "By", cell: byText },
                { title: "How", cell: kindText },
                { title: "Note", cell: (v) => v.message },
                { title: "Size", cell: (v) => `${v.nodes} nodes, ${v.edges} connections` },
                {
                  title: "",
                  cell: (v) =>
                    v.number === d.current ? (
                      <span className="muted">running now</span>
                    ) : (
                      <span className="row-actions">
                        <button type="button" className="secondary" id={`compare-${v.number}`} onClick={() => void compare(v.number, d.current)}>
                          Compare with live
                        </button>
                        {canRollBack && (
                          <Action
                            id={`rollback-${v.number}`}
                            label="Roll back to this"
                            className="danger"
                            doing={`roll back to version ${v.number}`}
                            confirm={`Make version ${v.number} live again? It is deployed as a new version; the flow running now (version ${d.current}) stays in the history.`}
                            run={() => rollBack(v.number)}
                          />
                        )}
                      </span>
                    ),
                },
              ]}
            />
            {more && (
              <div className="toolbar">
                <Action id="versions-older" label="Show older versions" className="secondary" doing="load older versions" run={loadOlder} />
              </div>
            )}
            {versions.length >= 2 && (
              <form
                id="compare-form"
                className="toolbar"
                onSubmit={(e) => {
                  e.preventDefault();
                  if (from !== null && to !== null) void compare(from, to);
                }}
              >
                <label>
                  Compare version{" "}
                  <select id="compare-from" value={from ?? ""} onChange={(e) => setFrom(Number(e.target.value))}>
                    {versions.map((v) => (
                      <option key={v.number} value={v.number}>
                        {v.number}
                      </option>
                    ))}
                  </select>
                </label>
                <label>
                  with version{" "}
                  <select id="compare-to" value={to ?? ""} onChange={(e) => setTo(Number(e.target.value))}>
                    {versions.map((v) => (
                      <option key={v.number} value={v.number}>
                        {v.number}
                        {v.number === d.current ? " (live)" : ""}
                      </option>
                    ))}
                  </select>
                </label>
                <button type="submit" id="compare-run">
                  Compare
                </button>
              </form>
            )}
          </>
        )}
      </AsyncView>
      {diff.loading && <Loading what="the comparison" />}
      <ErrorText error={diff.error} doing="compare the versions" />
      {diff.data && <DiffView diff={diff.data} />}
    </section>
  );
}
