// The dashboard's screens: address, name in the navigation, and the chunk
// that draws it (loaded when the screen is first opened).
import { lazy, type ComponentType, type LazyExoticComponent } from "react";

export interface Screen {
  path: string;
  title: string;
  view: LazyExoticComponent<ComponentType>;
  // The navigation menu the screen sits in; none: a link of its own.
  group?: NavGroup;
}

// The menus of the navigation bar, in their order after the plain links.
export const NAV_GROUPS = ["Records", "Business", "Release", "Admin"] as const;
export type NavGroup = (typeof NAV_GROUPS)[number];

export const SCREENS: Screen[] = [
  { path: "/", title: "Status", view: lazy(() => import("../screens/health/Health")) },
  { path: "/flows", title: "Flows", view: lazy(() => import("../screens/designer/Designer")) },
  { path: "/flows/examples", title: "Example gallery", view: lazy(() => import("../screens/gallery/Gallery")), group: "Release" },
  { path: "/versions", title: "Versions", view: lazy(() => import("../screens/versions/Versions")), group: "Release" },
  { path: "/variables", title: "Variables", view: lazy(() => import("../screens/variables/Variables")), group: "Release" },
  { path: "/sources", title: "Sources", view: lazy(() => import("../screens/sources/Sources")) },
  { path: "/live", title: "Live data", view: lazy(() => import("../screens/live/Live")) },
  { path: "/dead-letters", title: "Dead letters", view: lazy(() => import("../screens/deadletters/DeadLetters")), group: "Records" },
  { path: "/push", title: "Push", view: lazy(() => import("../screens/push/Push")), group: "Records" },
  { path: "/events", title: "Events", view: lazy(() => import("../screens/events/Events")), group: "Records" },
  { path: "/lookups", title: "Lookups", view: lazy(() => import("../screens/lookups/Lookups")), group: "Records" },
  { path: "/cases", title: "Cases", view: lazy(() => import("../screens/cases/Cases")), group: "Business" },
  { path: "/approvals", title: "Approvals", view: lazy(() => import("../screens/approvals/Approvals")), group: "Business" },
  { path: "/promotions", title: "Promotions", view: lazy(() => import("../screens/promotions/Promotions")), group: "Release" },
  { path: "/golive", title: "Go-live", view: lazy(() => import("../screens/golive/GoLive")), group: "Release" },
  { path: "/insight", title: "Insight", view: lazy(() => import("../screens/insight/Insight")), group: "Business" },
  { path: "/assurance", title: "Line assurance", view: lazy(() => import("../screens/assurance/Assurance")), group: "Business" },
  { path: "/printers", title: "Printers", view: lazy(() => import("../screens/printers/Printers")), group: "Business" },
  { path: "/app-store", title: "Apps", view: lazy(() => import("../screens/appstore/AppStore")), group: "Business" },
  { path: "/mocks", title: "Mock services", view: lazy(() => import("../screens/mocks/Mocks")), group: "Release" },
  { path: "/interfaces", title: "Interface documents", view: lazy(() => import("../screens/interfaces/Interfaces")), group: "Admin" },
  { path: "/packages", title: "Packages", view: lazy(() => import("../screens/packages/Packages")), group: "Admin" },
  { path: "/audit", title: "Audit log", view: lazy(() => import("../screens/audit/Audit")), group: "Admin" },
  { path: "/access", title: "Users and tokens", view: lazy(() => import("../screens/access/Access")), group: "Admin" },
];

// The screen for an address: an exact match, else the longest prefix (a
// screen may have sub-addresses such as /versions/12), else the status.
export function screenFor(path: string): Screen {
  const exact = SCREENS.find((s) => s.path === path);
  if (exact) return exact;
  const prefix = SCREENS.filter((s) => s.path !== "/" && path.startsWith(`${s.path}/`)).sort((a, b) => b.path.length - a.path.length)[0];
  return prefix ?? SCREENS[0];
}
