import { describe, expect, it } from "vitest";
import { buildSourceBody, initialValues, KIND_FORMS, sampleRecord, type SourceKind } from "./sourceForms";

interface BuildCase {
  name: string;
  kind: SourceKind;
  values: Record<string, string>;
  body: Record<string, unknown>;
}

describe("buildSourceBody", () => {
  it.each<BuildCase>([
    {
      name: "an HTTP poller with numbers as numbers and empty fields left out",
      kind: "http",
      values: { id: " line-api ", url: "https://x.example/r", method: "POST", interval_ms: "5000", headers: "", body: "" },
      body: { kind: "http", id: "line-api", url: "https://x.example/r", method: "POST", interval_ms: 5000 },
    },
    {
      name: "headers parsed from JSON",
      kind: "http",
      values: { id: "a", url: "http://h/", headers: '{"Accept": "text/csv"}' },
      body: { kind: "http", id: "a", url: "http://h/", headers: { Accept: "text/csv" } },
    },
    {
      name: "a Modbus device with its register list",
      kind: "modbus",
      values: { id: "m", transport: "tcp", host: "10.0.0.5", port: "502", registers: '[{"address": 3, "name": "t"}]' },
      body: { kind: "modbus", id: "m", transport: "tcp", host: "10.0.0.5", port: 502, registers: [{ address: 3, name: "t" }] },
    },
    {
      name: "a query kept as written, line breaks included",
      kind: "postgres",
      values: { id: "q", query: "SELECT a\nFROM t" },
      body: { kind: "postgres", id: "q", query: "SELECT a\nFROM t" },
    },
  ])("builds $name", ({ kind, values, body }) => {
    expect(buildSourceBody(kind, values)).toEqual({ body });
  });

  it.each([
    ["inject", { id: "b", payload: "" }, "Record (JSON) is needed"],
    ["inject", { id: "b", payload: "[1]" }, "Record (JSON) must be an object { … }"],
    ["ethernetip", { id: "e", host: "h", tags: '{"name": "x"}' }, "Tags (JSON list) must be a list [ … ]"],
    ["http", { id: "a", url: "" }, "URL is needed"],
    ["http", { id: "", url: "http://h/" }, "Id is needed"],
    ["http", { id: "a", url: "http://h/", interval_ms: "1.5" }, "Poll every (ms) must be a whole number"],
    ["mqtt", { id: "m", topic: "t", mode: "latest", data_type: "" }, null],
  ] as const)("a %s form with %j is refused with %s", (kind, values, error) => {
    const built = buildSourceBody(kind, values);
    if (error === null) expect(built).not.toHaveProperty("error");
    else expect(built).toEqual({ error });
  });

  it("names the JSON fault of a record that does not parse", () => {
    const built = buildSourceBody("inject", { id: "b", payload: "{machine: 1}" });
    expect("error" in built && built.error.startsWith("Record (JSON) is not valid JSON (")).toBe(true);
  });
});

describe("starting values", () => {
  it("every kind's starting form builds a body but for its required blanks", () => {
    for (const form of KIND_FORMS) {
      const values = initialValues(form.kind);
      for (const field of form.fields) if (field.required && !values[field.name]) values[field.name] = field.type === "number" ? "1" : "x";
      expect(buildSourceBody(form.kind, values), form.kind).toHaveProperty("body");
    }
  });

  // A timestamp typed into the form would be sent again on every inject;
  // without one the service stamps each send.
  it("the inject form starts with a whole machine record that names no timestamp", () => {
    const record = JSON.parse(initialValues("inject").payload);
    expect(record).toEqual(JSON.parse(sampleRecord()));
    expect(record.machine.id).toBeTruthy();
    expect(record.status.state).toBe("running");
    expect(record).not.toHaveProperty("timestamp");
  });
});
