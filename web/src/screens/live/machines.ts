// Machine records as the live screen shows them: one card per machine with
// the latest record's values, each a labelled line with its unit and, where
// the source marked it, the value's quality.

export interface FieldRow {
  label: string;
  value: string;
  quality?: string;
}

export interface MachineView {
  id: string;
  name: string;
  source: string;
  timestamp: string;
  receivedAt: number;
  records: number;
  live: boolean; // false while only a stored record has been seen
  quality?: string;
  fields: FieldRow[];
}

interface Axis {
  name: string;
  position: number | null;
  unit: string;
}

export interface LiveRecord {
  machine: { id: string; name?: string };
  source: string;
  timestamp: string;
  status: { state: string; alarmCode?: string; alarmMessage?: string };
  spindle?: { speed: number | null; load?: number | null };
  axes?: Axis[];
  metadata?: Record<string, unknown>;
  quality?: string;
  valueQuality?: Record<string, string>;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// A machine record, or null for anything else the stream might carry.
export function asRecord(value: unknown): LiveRecord | null {
  if (!isObject(value) || !isObject(value.machine) || !isObject(value.status)) return null;
  if (typeof value.machine.id !== "string" || value.machine.id === "") return null;
  return value as unknown as LiveRecord;
}

function number(value: number | null | undefined): string {
  if (value === null || value === undefined) return "no value";
  return String(value);
}

function plain(value: unknown): string {
  if (value === null) return "no value";
  return typeof value === "string" ? value : JSON.stringify(value);
}

// Nested metadata reads as dotted names ("oven.zone1": 180).
function flatten(prefix: string, value: unknown, out: FieldRow[]): void {
  if (isObject(value) && Object.keys(value).length > 0) {
    for (const key of Object.keys(value).sort()) flatten(prefix ? `${prefix}.${key}` : key, value[key], out);
    return;
  }
  out.push({ label: prefix, value: plain(value) });
}

export function recordFields(record: LiveRecord): FieldRow[] {
  const quality = record.valueQuality ?? {};
  const rows: FieldRow[] = [{ label: "State", value: record.status.state, quality: quality["status.state"] }];
  const { alarmCode, alarmMessage } = record.status;
  if (alarmCode || alarmMessage) {
    rows.push({
      label: "Alarm",
      value: [alarmCode, alarmMessage].filter(Boolean).join(": "),
      quality: quality["status.alarmCode"] ?? quality["status.alarmMessage"],
    });
  }
  if (record.spindle) {
    rows.push({ label: "Spindle speed", value: number(record.spindle.speed), quality: quality["spindle.speed"] });
    if (record.spindle.load !== undefined)
      rows.push({ label: "Spindle load", value: number(record.spindle.load), quality: quality["spindle.load"] });
  }
  for (const axis of record.axes ?? []) {
    const value = axis.position === null ? "no value" : `${axis.position}${axis.unit ? ` ${axis.unit}` : ""}`;
    rows.push({ label: `Axis ${axis.name} position`, value, quality: quality[`axis.${axis.name}.position`] });
  }
  const metadata: FieldRow[] = [];
  flatten("", record.metadata ?? {}, metadata);
  return rows.concat(metadata.filter((row) => row.label !== ""));
}

// The machines with one more record applied: the newer reading replaces the
// machine's values; `live` says whether it came over the stream.
export function applyRecord(
  machines: ReadonlyMap<string, MachineView>,
  record: LiveRecord,
  receivedAt: number,
  live: boolean,
): Map<string, MachineView> {
  const next = new Map(machines);
  const before = machines.get(record.machine.id);
  next.set(record.machine.id, {
    id: record.machine.id,
    name: record.machine.name || before?.name || "",
    source: record.source,
    timestamp: record.timestamp,
    receivedAt,
    records: (before?.records ?? 0) + 1,
    live: live || (before?.live ?? false),
    quality: record.quality,
    fields: recordFields(record),
  });
  return next;
}

// Machines in the order a person looks for them: by name, else by id.
export function machineOrder(machines: ReadonlyMap<string, MachineView>): MachineView[] {
  return [...machines.values()].sort((a, b) => (a.name || a.id).localeCompare(b.name || b.id) || a.id.localeCompare(b.id));
}
