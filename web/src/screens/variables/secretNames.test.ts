import { describe, expect, it } from "vitest";

import { looksSecret } from "./secretNames";

describe("looksSecret", () => {
  // Each name the service masks in the configuration view is hidden here too.
  it.each([
    "SIGNING_KEY",
    "KEY",
    "hmac_key",
    "ERP_AUTHORIZATION",
    "SESSION_COOKIE",
    "ERP_PRIVATE_PEM",
    "ERP_PASSWORD",
    "DB_PASSWD",
    "API_TOKEN",
    "X_APIKEY",
    "api-key",
    "client_secret",
    "CREDENTIALS_JSON",
  ])("hides %s", (name) => {
    expect(looksSecret(name)).toBe(true);
  });

  it.each(["POST_MODE", "KEYBOARD_LAYOUT", "MONKEY", "KEYS", "PLANT"])("shows %s", (name) => {
    expect(looksSecret(name)).toBe(false);
  });
});
