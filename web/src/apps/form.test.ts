import { describe, expect, it } from "vitest";
import { dateTimeToLocal, formFields, formInput, formProblems } from "./form";

const schema = {
  type: "object",
  properties: {
    sku: { type: "string", enum: ["SKU-100", "SKU-200"], default: "SKU-100" },
    qty: { type: "integer", minimum: 1, maximum: 10000, default: 10 },
    title: { type: "string", minLength: 3 },
    note: { type: "string" },
  },
  required: ["sku", "qty"],
};

describe("forms", () => {
  it("builds fields from the schema with overrides and starting values", () => {
    const fields = formFields(schema, [{ field: "note", label: "Remark", widget: "textarea", hidden: true }], { title: "Start" });
    expect(fields.map((f) => [f.name, f.widget, f.required, f.initial])).toEqual([
      ["sku", "select", true, "SKU-100"],
      ["qty", "number", true, 10],
      ["title", "text", false, "Start"],
      ["note", "textarea", false, undefined],
    ]);
    expect(fields[3].label).toBe("Remark");
    expect(fields[3].hidden).toBe(true);
  });

  it("follows x-order", () => {
    expect(formFields({ ...schema, "x-order": ["qty", "sku"] }, [], {}).map((f) => f.name)).toEqual(["qty", "sku", "title", "note"]);
  });

  const fields = formFields(schema, [], {});
  it.each([
    [{ sku: "SKU-100", qty: "25" }, {}],
    [{ sku: "SKU-100", qty: "0" }, { qty: "At least 1." }],
    [{ sku: "SKU-100", qty: "10001" }, { qty: "At most 10000." }],
    [{ sku: "SKU-100", qty: "2.5" }, { qty: "Enter a whole number." }],
    [{ sku: "SKU-100", qty: "many" }, { qty: "Enter a whole number." }],
    [{ qty: "" }, { sku: "Required.", qty: "Required." }],
    [{ sku: "SKU-9", qty: "1", title: "ab" }, { sku: "Pick one of the choices.", title: "At least 3 characters." }],
  ])("%j has the problems %j", (values, problems) => expect(formProblems(fields, values)).toEqual(problems));

  it("sends numbers as numbers and leaves empty fields out", () => {
    expect(formInput(fields, { sku: "SKU-100", qty: "25", title: "" })).toEqual({ sku: "SKU-100", qty: 25 });
  });
});

describe("date-time fields", () => {
  const fields = formFields({ type: "object", properties: { when: { type: "string", format: "date-time" } } }, [], {});
  const rfc3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/;
  it.each([["2026-03-01T06:00"], ["2026-03-01T06:00:30"], ["2026-03-01T06:00:30.250"]])(
    "sends the browser's local text %s as RFC 3339",
    (typed) => {
      const sent = formInput(fields, { when: typed }).when as string;
      expect(sent).toMatch(rfc3339);
      expect(Date.parse(sent)).toBe(new Date(typed).getTime());
    },
  );
  it("leaves an empty field out and RFC 3339 text as it is", () => {
    expect(formInput(fields, { when: "" })).toEqual({});
    expect(formInput(fields, { when: "2026-03-01T06:00:00+07:00" }).when).toBe("2026-03-01T06:00:00+07:00");
  });
  it("shows a stored value as the field's local text, and sends it back unchanged", () => {
    for (const stored of ["2026-03-01T06:00:00Z", "2026-03-01T06:00:30+07:00"]) {
      const shown = dateTimeToLocal(stored) as string;
      expect(shown).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d(:\d\d)?$/);
      expect(Date.parse(formInput(fields, { when: shown }).when as string)).toBe(Date.parse(stored));
    }
  });
});
