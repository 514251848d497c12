// Interface documents: the published OpenAPI document (JSON and YAML) and
// the AsyncAPI export of the business events, fetched with the caller's
// sign-in and saved as files; and the document's operations by tag.
import { useState } from "react";
import { api } from "../../api/client";
import { describeError } from "../../ui/errors";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { useApi } from "../../ui/useApi";
import { operationsByTag } from "./operations";
import type { OpenApiDocument } from "./types";
import "./interfaces.css";

const DOCUMENTS = [
  { id: "openapi-json", label: "OpenAPI (JSON)", path: "/api/openapi/published", file: "openapi.json", accept: "application/json" },
  { id: "openapi-yaml", label: "OpenAPI (YAML)", path: "/api/openapi/published.yaml", file: "openapi.yaml", accept: "application/yaml" },
  { id: "asyncapi", label: "AsyncAPI (business events)", path: "/api/events/asyncapi", file: "asyncapi.json", accept: "application/json" },
];

// A plain link would go without the bearer token of a token sign-in, so the
// document is fetched through the API client and handed over as a file.
function DocumentLink({ doc }: { doc: (typeof DOCUMENTS)[number] }) {
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    setError(null);
    try {
      const text = await api.get<string>(doc.path, { raw: true, accept: doc.accept });
      const url = URL.createObjectURL(new Blob([text], { type: doc.accept }));
      const a = document.createElement("a");
      a.href = url;
      a.download = doc.file;
      a.click();
      URL.revokeObjectURL(url);
    } catch (err) {
      setError(describeError(err, `fetch ${doc.label}`));
    }
  };
  return (
    <span>
      <button type="button" className="secondary" id={`interface-${doc.id}`} onClick={() => void save()}>
        {doc.label}
      </button>{" "}
      <code>{doc.path}</code>
      {error && <span className="error"> {error}</span>}
    </span>
  );
}

export default function Interfaces() {
  const published = useApi<OpenApiDocument>("/api/openapi/published");
  return (
    <section id="interfaces-screen">
      <h2 id="interfaces">Interface documents</h2>
      <p className="muted">Generated from what runs now: the deployed flows, the published apps, the mock services and the management API.</p>
      <div className="interface-links">
        {DOCUMENTS.map((d) => (
          <DocumentLink key={d.id} doc={d} />
        ))}
      </div>
      <AsyncView loaded={published} what="the published OpenAPI document">
        {(doc) => (
          <>
            {doc.info?.title && (
              <p id="interfaces-title">
                {doc.info.title} {doc.info.version && <span className="muted">version {doc.info.version}</span>}
              </p>
            )}
            {operationsByTag(doc).map((g) => (
              <div className="tag-group" key={g.tag} id={`tag-${g.tag.replace(/[^A-Za-z0-9]+/g, "-")}`}>
                <h3>
                  {g.tag} <span className="muted">({g.operations.length})</span>
                </h3>
                {g.description && <p className="muted">{g.description}</p>}
                <Table
                  rowKey={(o) => `${o.method} ${o.path}`}
                  rows={g.operations}
                  columns={[
                    { title: "Method", cell: (o) => <span className="op-method">{o.method}</span> },
                    { title: "Path", cell: (o) => <code>{o.path}</code> },
                    { title: "Summary", cell: (o) => o.summary },
                    { title: "Operation", cell: (o) => o.operationId },
                  ]}
                />
              </div>
            ))}
          </>
        )}
      </AsyncView>
    </section>
  );
}
