// A plain data table: column headers and rows of cells; absent values show
// as a dash.
import type { ReactNode } from "react";

export interface Column<T> {
  title: string;
  cell: (row: T) => ReactNode;
}

export function Table<T>({ columns, rows, rowKey, id }: { columns: Column<T>[]; rows: T[]; rowKey: (row: T) => string; id?: string }) {
  return (
    <table id={id}>
      <thead>
        <tr>
          {columns.map((c) => (
            <th key={c.title}>{c.title}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((row) => (
          <tr key={rowKey(row)}>
            {columns.map((c) => (
              <td key={c.title}>{show(c.cell(row))}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function show(value: ReactNode): ReactNode {
  if (value === null || value === undefined || value === "") return "—";
  if (typeof value === "boolean") return value ? "yes" : "no";
  return value;
}
