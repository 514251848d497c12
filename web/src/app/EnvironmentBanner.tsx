// The environment this service is (test, production …), in its colour, on
// every screen; a protected environment says that changes come only
// through promotion.
import { useApi } from "../ui/useApi";
import type { EnvironmentReply } from "../api/types";

export function useEnvironment() {
  return useApi<EnvironmentReply>("/api/environment", 30_000);
}

export function EnvironmentBanner() {
  const { data } = useEnvironment();
  if (!data || (!data.configured && !data.protected)) return null;
  return (
    <div id="environment-banner" className="environment" style={data.color ? { background: data.color } : undefined}>
      <strong>{data.name || "Environment"}</strong>
      {data.protected && <span> · protected: flows change only through promotion</span>}
    </div>
  );
}
