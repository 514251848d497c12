// The live feed keeps the newest events on screen, newest first, up to a
// bound so a busy line does not grow the page without end. A message that
// is not an event envelope is not shown.
import type { BusinessEvent } from "./types";

export const FEED_KEPT = 200;

export function isEvent(value: unknown): value is BusinessEvent {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  return typeof v.event_id === "string" && typeof v.type === "string" && typeof v.occurred_at === "string";
}

// An event delivered again (a retried record, a replayed webhook) moves to
// the top rather than showing twice: the table keys its rows by the id.
export function addToFeed(feed: BusinessEvent[], value: unknown, kept = FEED_KEPT): BusinessEvent[] {
  if (!isEvent(value)) return feed;
  return [value, ...feed.filter((e) => e.event_id !== value.event_id)].slice(0, kept);
}

// The feed's socket path, optionally for one event type.
export function feedPath(type: string): string {
  return type ? `/api/ws/events?type=${encodeURIComponent(type)}` : "/api/ws/events";
}
