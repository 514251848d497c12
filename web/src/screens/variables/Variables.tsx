// The instance's variables: the values `${var:NAME}` stands for in this
// environment's flows. Values of the variables file can be changed here
// (admins); those of the configuration file only there. In a protected
// environment, switching a posting node to live is refused and explained.
import { useState, type FormEvent } from "react";
import { api, ApiError, seg } from "../../api/client";
import { useEnvironment } from "../../app/EnvironmentBanner";
import { hasRole, useSession } from "../../app/session";
import { Action } from "../../ui/Action";
import { describeError } from "../../ui/errors";
import { AsyncView } from "../../ui/States";
import { Table } from "../../ui/Table";
import { useApi } from "../../ui/useApi";
import { GoLiveNotice, goLiveRefusal } from "./GoLiveNotice";
import { looksSecret } from "./secretNames";
import type { GoLiveRefusal, VarEntry, VarsReply } from "./types";
import "./variables.css";

const WHERE: Record<VarEntry["source"], string> = {
  config: "configuration file",
  file: "variables file",
  file_override: "variables file (overrides the configuration file)",
};

function shownValue(v: VarEntry) {
  if (looksSecret(v.name)) return <span className="muted">hidden (a credential)</span>;
  if (v.value === "") return <span className="muted">empty</span>;
  return <code>{v.value}</code>;
}

export default function Variables() {
  const { me } = useSession();
  const canSee = hasRole(me, "editor");
  const canChange = hasRole(me, "admin");
  const env = useEnvironment();
  const list = useApi<VarsReply>(canSee ? "/api/vars" : null, 15_000);
  const [editing, setEditing] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [value, setValue] = useState("");
  const [formError, setFormError] = useState("");
  // The refused change with the variable and value it would have set.
  const [refusal, setRefusal] = useState<{ body: GoLiveRefusal; name: string; value: string | null } | null>(null);
  const [notice, setNotice] = useState("");

  // A go-live refusal is shown in full; every other failure in words.
  const change = async (call: () => Promise<unknown>, done: string, target: { name: string; value: string | null }): Promise<boolean> => {
    setRefusal(null);
    setFormError("");
    setNotice("");
    try {
      await call();
      setNotice(done);
      await list.reload();
      return true;
    } catch (err) {
      const golive = err instanceof ApiError ? goLiveRefusal(err.body) : null;
      if (golive) setRefusal({ body: golive, ...target });
      else setFormError(describeError(err, "change the variable"));
      return false;
    }
  };

  const save = async (event: FormEvent) => {
    event.preventDefault();
    const target = (editing ?? name).trim();
    if (!target) {
      setFormError("Give the variable a name.");
      return;
    }
    const ok = await change(() => api.put(`/api/vars/${seg(target)}`, { value }), `Saved ${target}.`, { name: target, value });
    if (ok) {
      setEditing(null);
      setName("");
      setValue("");
    }
  };

  const startEdit = (v: VarEntry) => {
    setEditing(v.name);
    setValue(looksSecret(v.name) ? "" : v.value);
    setFormError("");
  };

  if (!canSee) {
    return (
      <section>
        <h2 id="variables">Variables</h2>
        <p className="muted">Variables can be seen by editors and admins.</p>
      </section>
    );
  }

  return (
    <section className="variables-screen">
      <h2 id="variables">Variables</h2>
      <p id="vars-environment" className="muted">
        {!env.data
          ? ""
          : env.data.configured
          ? `Values of the environment ${env.data.name}${
              env.data.protected ? " (protected: switching a posting node to live needs a go-live sign-off)" : ""
            }.`
          : "This service has no environment configured; these values apply to it alone."}
      </p>
      {notice && (
        <p id="vars-notice" className="notice" role="status">
          {notice}
        </p>
      )}
      {refusal && <GoLiveNotice refusal={refusal.body} name={refusal.name} value={refusal.value} onClose={() => setRefusal(null)} />}
      <AsyncView loaded={list} what="the variables">
        {(d) => (
          <>
            {d.undefined.length > 0 && (
              <p id="vars-undefined" className="error">
                The live flow uses {d.undefined.length === 1 ? "a variable" : "variables"} defined nowhere:{" "}
                {d.undefined.join(", ")}. Define {d.undefined.length === 1 ? "it" : "them"} here or in the
                configuration file.
              </p>
            )}
            {d.vars.length === 0 ? (
              <p className="empty muted">No variables are defined yet.</p>
            ) : (
              <Table
                id="vars-table"
                rowKey={(v) => v.name}
                rows={d.vars}
                columns={[
                  { title: "Name", cell: (v) => <code id={`var-${v.name}`}>{v.name}</code> },
                  { title: "Value", cell: shownValue },
                  { title: "Defined in", cell: (v) => WHERE[v.source] },
                  { title: "Used by the live flow", cell: (v) => d.names_referenced.includes(v.name) },
                  {
                    title: "",
                    cell: (v) =>
                      !canChange ? null : !v.editable ? (
                        <span className="muted">change it in the configuration file</span>
                      ) : (
                        <span className="row-actions">
                          <button type="button" className="secondary" id={`edit-${v.name}`} onClick={() => startEdit(v)}>
                            Edit
                          </button>
                          <Action
                            id={`delete-${v.name}`}
                            label="Delete"
                            className="danger"
                            doing={`delete ${v.name}`}
                            confirm={
                              v.source === "file_override"
                                ? `Delete ${v.name} from the variables file? The configuration file's value applies again.`
                                : `Delete ${v.name}? Flows that use it will no longer find a value.`
                            }
                            run={() => change(() => api.del(`/api/vars/${seg(v.name)}`), `Deleted ${v.name}.`, { name: v.name, value: null })}
                          />
                        </span>
                      ),
                  },
                ]}
              />
            )}
          </>
        )}
      </AsyncView>
      {canChange ? (
        <form id="var-form" className="var-form toolbar" onSubmit={(e) => void save(e)}>
          <strong>{editing ? `Change ${editing}` : "Add or change a variable"}</strong>
          {!editing && (
            <input id="var-name" placeholder="Name, e.g. POST_MODE" value={name} onChange={(e) => setName(e.target.value)} />
          )}
          <input
            id="var-value"
            type={looksSecret(editing ?? name) ? "password" : "text"}
            autoComplete="off"
            placeholder="Value"
            value={value}
            onChange={(e) => setValue(e.target.value)}
          />
          <button type="submit" id="var-save">
            Save
          </button>
          {editing && (
            <button type="button" className="secondary" onClick={() => (setEditing(null), setValue(""))}>
              Cancel
            </button>
          )}
          {formError && (
            <span id="var-error" className="error" role="alert">
              {formError}
            </span>
          )}
        </form>
      ) : (
        <p className="muted">Changing variables needs the admin role.</p>
      )}
    </section>
  );
}
