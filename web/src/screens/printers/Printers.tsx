// Coding and label printers: each printer's link and job counts, its live
// status on request, a job run by hand, and the job log.
import { useState } from "react";
import { hasRole, useSession } from "../../app/session";
import { AsyncView } from "../../ui/States";
import { useApi } from "../../ui/useApi";
import { JobForm } from "./JobForm";
import { JobLog } from "./JobLog";
import { PrinterTable } from "./PrinterTable";
import type { PrinterView } from "./types";
import "./printers.css";

const POLL_MS = 5000;

export default function Printers() {
  const { me } = useSession();
  const canRun = hasRole(me, "operator");
  const printers = useApi<{ printers: PrinterView[] }>("/api/printers", POLL_MS);
  // Bumped after a manual job so the job log shows it at once.
  const [jobsSeen, setJobsSeen] = useState(0);
  return (
    <section id="printers-screen">
      <h2 id="printers">Printers</h2>
      <AsyncView
        loaded={printers}
        what="the printers"
        isEmpty={(d) => d.printers.length === 0}
        empty="No printers are set up. Add them under printers: in the configuration file."
      >
        {(d) => (
          <>
            <PrinterTable printers={d.printers} canAsk={canRun} />
            {canRun && (
              <JobForm
                printers={d.printers.filter((p) => p.enabled)}
                onRan={() => {
                  setJobsSeen((n) => n + 1);
                  void printers.reload();
                }}
              />
            )}
            <JobLog printers={d.printers} refresh={jobsSeen} />
          </>
        )}
      </AsyncView>
    </section>
  );
}
