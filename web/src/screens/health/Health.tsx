// Health and status: overall health and readiness, the sources and their
// poll loops, the flow engine's lanes, the push queue, the sinks, high
// availability and the OPC UA server; refreshed every few seconds.
import type { HealthReply } from "../../api/types";
import { AsyncView, ErrorText } from "../../ui/States";
import { useApi } from "../../ui/useApi";
import { localTime } from "../../ui/time";
import { EnginePanel } from "./EnginePanel";
import { HaPanel } from "./HaPanel";
import { OpcuaPanel } from "./OpcuaPanel";
import { PushPanel } from "./PushPanel";
import { SiemPanel } from "./SiemPanel";
import { SinksPanel } from "./SinksPanel";
import { SourcesPanel } from "./SourcesPanel";
import { StatusHeader } from "./StatusHeader";
import type { FullStatus, ReadyReply, SiemStatus } from "./types";
import "./health.css";

const POLL_MS = 3000;

export default function Health() {
  const health = useApi<HealthReply>("/api/health", POLL_MS);
  const ready = useApi<ReadyReply>("/api/ready", POLL_MS);
  const status = useApi<FullStatus>("/api/status", POLL_MS);
  const siem = useApi<SiemStatus>("/api/siem/status", POLL_MS);
  return (
    <section id="status">
      <ErrorText error={health.error} doing="check the service's health" />
      <AsyncView loaded={status} what="the status">
        {(s) => (
          <>
            <StatusHeader status={s} health={health.data} ready={ready.data} />
            <SourcesPanel sources={s.adapter_details} />
            <EnginePanel engine={s.engine} />
            <PushPanel queue={s.push_queue} inMemory={s.buffer_size} />
            <SinksPanel sinks={s.sinks} />
            <HaPanel ha={s.ha} ready={ready.data} />
            <OpcuaPanel server={s.opcua_server} />
            {siem.data && <SiemPanel siem={siem.data} />}
            {health.data && <p className="muted">Checked {localTime(health.data.timestamp)}; refreshed every {POLL_MS / 1000} s.</p>}
          </>
        )}
      </AsyncView>
    </section>
  );
}
