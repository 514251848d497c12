// Events as a table, the same in the log and the live feed; the data of an
// event opens on demand (personal data arrives masked).
import { Table } from "../../ui/Table";
import { localTime } from "../../ui/time";
import type { BusinessEvent } from "./types";

export function EventRows({ events, id }: { events: BusinessEvent[]; id: string }) {
  return (
    <Table
      id={id}
      rowKey={(e) => e.event_id}
      rows={events}
      columns={[
        { title: "When", cell: (e) => localTime(e.occurred_at) },
        { title: "Type", cell: (e) => e.type },
        { title: "Subject", cell: (e) => e.subject },
        { title: "Source", cell: (e) => e.source },
        { title: "Correlation", cell: (e) => e.correlation_id },
        {
          title: "Data",
          cell: (e) => (
            <details>
              <summary>show</summary>
              <pre>{JSON.stringify(e.data, null, 2)}</pre>
            </details>
          ),
        },
      ]}
    />
  );
}
