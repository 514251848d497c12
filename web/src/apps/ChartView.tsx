// Charts in plain SVG: bars, lines and areas over the x values, pies and
// donuts of one series, each value also given as a title for reading.
import { Empty, Loading } from "../ui/States";
import { evalValue } from "./evaluate";
import { barRects, chartData, valueRange, yOf, type ChartData, type ChartSpec } from "./chart";
import { describeAppError } from "./appErrors";
import { Problem } from "./actions";
import { useSource, useTemplateContext, type Def } from "./runtime";

const COLOURS = ["var(--app-primary)", "var(--app-accent)", "#6366f1", "#16a34a", "#dc2626", "#0891b2", "#a855f7", "#ca8a04"];
const W = 480;

function Cartesian({ data, kind, height, stacked }: { data: ChartData; kind: string; height: number; stacked: boolean }) {
  const n = data.labels.length;
  const plotH = height - 28;
  const band = W / Math.max(1, n);
  const range = valueRange(data, kind === "bar" && stacked);
  const y = (v: number) => yOf(v, plotH, range);
  const zero = y(0);
  return (
    <svg viewBox={`0 0 ${W} ${height}`} role="img" className="app-chart-svg">
      <line x1={0} y1={zero} x2={W} y2={zero} stroke="currentColor" strokeOpacity={0.3} />
      {kind === "bar"
        ? barRects(data, W, plotH, stacked).map((r) => (
            <rect key={`${r.series}-${r.index}`} x={r.x} y={r.y} width={r.width} height={r.height} fill={COLOURS[r.series % COLOURS.length]}>
              <title>{`${data.labels[r.index]} · ${data.series[r.series].name}: ${data.series[r.series].values[r.index]}`}</title>
            </rect>
          ))
        : data.series.map((ser, si) => {
            const points = ser.values.map((v, i) => `${i * band + band / 2},${y(v)}`).join(" ");
            const colour = COLOURS[si % COLOURS.length];
            return (
              <g key={si}>
                {kind === "area" && <polygon points={`${band / 2},${zero} ${points} ${(n - 1) * band + band / 2},${zero}`} fill={colour} fillOpacity={0.25} />}
                <polyline points={points} fill="none" stroke={colour} strokeWidth={2} />
                {ser.values.map((v, i) => (
                  <circle key={i} cx={i * band + band / 2} cy={y(v)} r={3} fill={colour}>
                    <title>{`${data.labels[i]} · ${ser.name}: ${v}`}</title>
                  </circle>
                ))}
              </g>
            );
          })}
      {data.labels.map((l, i) => (
        <text key={i} x={i * band + band / 2} y={height - 8} textAnchor="middle" fontSize={11} fill="currentColor">
          {l.length > 12 ? `${l.slice(0, 11)}…` : l}
        </text>
      ))}
    </svg>
  );
}

function Pie({ data, donut, height }: { data: ChartData; donut: boolean; height: number }) {
  const values = data.series[0]?.values ?? [];
  const total = values.reduce((a, b) => a + b, 0) || 1;
  const r = height / 2 - 8;
  const cx = height / 2;
  let angle = -Math.PI / 2;
  return (
    <div className="app-pie">
      <svg viewBox={`0 0 ${height} ${height}`} width={height} height={height} role="img" className="app-chart-svg">
        {values.map((v, i) => {
          const start = angle;
          angle += (v / total) * Math.PI * 2;
          const large = angle - start > Math.PI ? 1 : 0;
          const [x1, y1, x2, y2] = [cx + r * Math.cos(start), cx + r * Math.sin(start), cx + r * Math.cos(angle), cx + r * Math.sin(angle)];
          const d = values.length === 1 ? `M ${cx - r} ${cx} a ${r} ${r} 0 1 0 ${2 * r} 0 a ${r} ${r} 0 1 0 ${-2 * r} 0` : `M ${cx} ${cx} L ${x1} ${y1} A ${r} ${r} 0 ${large} 1 ${x2} ${y2} Z`;
          return (
            <path key={i} d={d} fill={COLOURS[i % COLOURS.length]}>
              <title>{`${data.labels[i]}: ${v}`}</title>
            </path>
          );
        })}
        {donut && <circle cx={cx} cy={cx} r={r * 0.55} fill="var(--app-surface)" />}
      </svg>
      <ul className="app-legend">
        {data.labels.map((l, i) => (
          <li key={i}>
            <span className="swatch" style={{ background: COLOURS[i % COLOURS.length] }} /> {l}: {values[i]}
          </li>
        ))}
      </ul>
    </div>
  );
}

export function ChartComponent({ c }: { c: Def }) {
  const ctx = useTemplateContext();
  const { data, error, loading } = useSource(c.source as string, { input: evalValue(c.params ?? {}, ctx), page_size: 1000 }, c.refresh_s as number | undefined);
  if (loading && data === null) return <Loading what="the chart" />;
  if (data === null) return <Problem problem={describeAppError(error)} />;
  if (data.rows.length === 0) return <Empty>Nothing to chart yet.</Empty>;
  const spec = c as unknown as ChartSpec;
  const series = chartData(data.rows, spec);
  const height = typeof c.height === "number" ? c.height : 220;
  const kind = String(c.kind ?? "bar");
  return (
    <div className="app-chart" id={`${c.id}-chart`} data-kind={kind}>
      {kind === "pie" || kind === "donut" ? <Pie data={series} donut={kind === "donut"} height={Math.min(height, 220)} /> : <Cartesian data={series} kind={kind} height={height} stacked={c.stacked === true} />}
    </div>
  );
}
