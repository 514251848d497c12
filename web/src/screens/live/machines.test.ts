import { describe, expect, it } from "vitest";
import { applyRecord, asRecord, machineOrder, recordFields, type LiveRecord, type MachineView } from "./machines";

const base: LiveRecord = {
  machine: { id: "mill-1", name: "Mill 1" },
  source: "inject",
  timestamp: "2026-03-01T08:15:30Z",
  status: { state: "running" },
};

describe("recordFields", () => {
  it.each<{ name: string; record: LiveRecord; rows: { label: string; value: string; quality?: string }[] }>([
    { name: "only the state", record: base, rows: [{ label: "State", value: "running", quality: undefined }] },
    {
      name: "alarm, spindle and an axis with its unit and qualities",
      record: {
        ...base,
        status: { state: "alarm", alarmCode: "E12", alarmMessage: "door open" },
        spindle: { speed: 12000, load: null },
        axes: [{ name: "X", position: 125.5, unit: "mm" }],
        valueQuality: { "spindle.speed": "uncertain", "axis.X.position": "bad" },
      },
      rows: [
        { label: "State", value: "alarm", quality: undefined },
        { label: "Alarm", value: "E12: door open", quality: undefined },
        { label: "Spindle speed", value: "12000", quality: "uncertain" },
        { label: "Spindle load", value: "no value", quality: undefined },
        { label: "Axis X position", value: "125.5 mm", quality: "bad" },
      ],
    },
    {
      name: "nested metadata as dotted names in name order",
      record: { ...base, metadata: { oven: { zone2: 181, zone1: 180 }, batch: "B-7", flags: [1, 2], empty: {} } },
      rows: [
        { label: "State", value: "running", quality: undefined },
        { label: "batch", value: "B-7" },
        { label: "empty", value: "{}" },
        { label: "flags", value: "[1,2]" },
        { label: "oven.zone1", value: "180" },
        { label: "oven.zone2", value: "181" },
      ],
    },
  ])("shows $name", ({ record, rows }) => {
    expect(recordFields(record)).toEqual(rows);
  });
});

describe("asRecord", () => {
  it.each([
    [base, true],
    [{ ...base, machine: { id: "" } }, false],
    [{ machine: { id: "a" } }, false],
    ["text", false],
    [null, false],
    [[base], false],
  ])("%j is a record: %s", (value, ok) => {
    expect(asRecord(value) !== null).toBe(ok);
  });
});

describe("applyRecord", () => {
  it("keeps the newest values per machine, counts records and remembers a live one", () => {
    let machines: Map<string, MachineView> = new Map();
    machines = applyRecord(machines, { ...base, status: { state: "idle" } }, 1, false);
    machines = applyRecord(machines, { ...base, machine: { id: "lathe-2" } }, 2, false);
    const before = machines;
    machines = applyRecord(machines, { ...base, machine: { id: "mill-1" } }, 3, true);
    expect(before.get("mill-1")?.fields[0].value).toBe("idle");
    const mill = machines.get("mill-1");
    expect(mill).toMatchObject({ name: "Mill 1", records: 2, live: true, receivedAt: 3 });
    expect(mill?.fields[0].value).toBe("running");
    expect(machines.get("lathe-2")).toMatchObject({ name: "", records: 1, live: false });
    expect(machineOrder(machines).map((m) => m.id)).toEqual(["lathe-2", "mill-1"]);
  });
});
