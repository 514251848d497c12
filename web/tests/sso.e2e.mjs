// Single sign-on as the dashboard's users live it, against the real service
// and the OpenID Connect test provider: the sign-in screen offers the
// provider, a person signs in through it and sees the shell with their name
// and role; an administrator then finds them under Users, overrides their
// role (their next page shows it) and disables them (their session ends and
// the provider's sign-in is refused) and enables them again.
//
// Exits 77 (skipped) when the provider, Chromium or playwright-core is missing.
import { freePort, oidcConfig, run, screenshot, signInWithProvider, signInWithToken, startOidcPeer } from "./harness.mjs";

const PROVIDER = "Plant login";
const port = await freePort();
const peer = startOidcPeer(port);

await run(
  async ({ service, browser, check }) => {
    const person = await (await browser.newContext()).newPage();
    await person.goto(`${service.base}/`);
    const offer = person.locator("#sso-login");
    await offer.waitFor({ timeout: 10_000 });
    check("the sign-in screen offers the provider by its name", (await offer.textContent()) === `Sign in with ${PROVIDER}`);
    check("and the token form beside it", await person.locator("#token").isVisible());
    await screenshot(person, "signin-sso");

    await signInWithProvider(person, service.base, "editor");
    const who = person.locator("#whoami");
    await who.filter({ hasText: "Edith Editor" }).waitFor({ timeout: 10_000 });
    check("the shell shows the person's name and the role the provider gave", (await who.textContent()) === "Edith Editor · editor");
    await person.locator("#status h2").waitFor({ timeout: 10_000 });
    check("and the status screen", true);

    const admin = await (await browser.newContext()).newPage();
    admin.on("dialog", (dialog) => void dialog.accept());
    await signInWithToken(admin, service.base, service.token, "/access");
    const row = admin.locator("#users-table tbody tr", { hasText: "Edith Editor" });
    await row.waitFor({ timeout: 10_000 });
    const rowText = await row.textContent();
    check("the administrator finds the person under Users, with e-mail and role",
      rowText.includes("edith@example.test") && rowText.includes("as the identity provider says (editor)"), rowText);
    await screenshot(admin, "access-users");

    await row.locator("select").selectOption("viewer");
    await admin.waitForFunction(() => document.querySelector("#users-table tbody select")?.disabled === false);
    const users = await service.api("GET", "/api/auth/users");
    check("the override is stored", users.json.users[0]?.role_override === "viewer", users.text);
    await person.reload();
    await who.filter({ hasText: "viewer" }).waitFor({ timeout: 10_000 });
    check("the person's next page shows the overridden role", (await who.textContent()) === "Edith Editor · viewer");

    await row.locator("button", { hasText: "Disable" }).click();
    await row.locator("button", { hasText: "enable" }).waitFor({ timeout: 10_000 });
    await person.reload();
    await person.locator("#sso-login").waitFor({ timeout: 10_000 });
    check("disabling ends the person's session at once", !(await who.isVisible()));
    await signInWithProvider(person, service.base, "editor");
    const error = person.locator("#signin-error");
    await error.filter({ hasText: "disabled" }).waitFor({ timeout: 10_000 });
    check("a disabled person cannot sign in again", (await error.textContent()).includes("this account is disabled"));

    await row.locator("button", { hasText: "enable" }).click();
    await row.locator("button", { hasText: "Disable" }).waitFor({ timeout: 10_000 });
    await signInWithProvider(person, service.base, "editor");
    await who.filter({ hasText: "Edith Editor" }).waitFor({ timeout: 10_000 });
    check("enabled again, the person signs in with the role kept", (await who.textContent()) === "Edith Editor · viewer");
  },
  { port, config: oidcConfig(peer, port, PROVIDER) },
);
