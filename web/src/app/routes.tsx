// The dashboard's screens: address, name in the navigation, and the chunk
// that draws it (loaded when the screen is first opened).
import { lazy, type ComponentType, type LazyExoticComponent } from "react";

export interface Screen {
  path: string;
  title: string;
  view: LazyExoticComponent<ComponentType>;
}

export const SCREENS: Screen[] = [
  { path: "/", title: "Status", view: lazy(() => import("../screens/Health")) },
  { path: "/flows", title: "Flows", view: lazy(() => import("../screens/designer/Designer")) },
  { path: "/versions", title: "Versions", view: lazy(() => import("../screens/versions/Versions")) },
  { path: "/variables", title: "Variables", view: lazy(() => import("../screens/variables/Variables")) },
  { path: "/sources", title: "Sources", view: lazy(() => import("../screens/sources/Sources")) },
  { path: "/live", title: "Live data", view: lazy(() => import("../screens/live/Live")) },
  { path: "/dead-letters", title: "Dead letters", view: lazy(() => import("../screens/deadletters/DeadLetters")) },
  { path: "/push", title: "Push", view: lazy(() => import("../screens/push/Push")) },
  { path: "/events", title: "Events", view: lazy(() => import("../screens/events/Events")) },
  { path: "/lookups", title: "Lookups", view: lazy(() => import("../screens/lookups/Lookups")) },
  { path: "/cases", title: "Cases", view: lazy(() => import("../screens/cases/Cases")) },
  { path: "/approvals", title: "Approvals", view: lazy(() => import("../screens/approvals/Approvals")) },
  { path: "/golive", title: "Go-live", view: lazy(() => import("../screens/golive/GoLive")) },
  { path: "/insight", title: "Insight", view: lazy(() => import("../screens/insight/Insight")) },
  { path: "/assurance", title: "Line assurance", view: lazy(() => import("../screens/assurance/Assurance")) },
  { path: "/printers", title: "Printers", view: lazy(() => import("../screens/printers/Printers")) },
  { path: "/audit", title: "Audit log", view: lazy(() => import("../screens/audit/Audit")) },
  { path: "/access", title: "Users and tokens", view: lazy(() => import("../screens/access/Access")) },
];

// The screen for an address: an exact match, else the longest prefix (a
// screen may have sub-addresses such as /versions/12), else the status.
export function screenFor(path: string): Screen {
  const exact = SCREENS.find((s) => s.path === path);
  if (exact) return exact;
  const prefix = SCREENS.filter((s) => s.path !== "/" && path.startsWith(`${s.path}/`)).sort((a, b) => b.path.length - a.path.length)[0];
  return prefix ?? SCREENS[0];
}
