// The users-and-tokens screen against the real service: an administrator
// makes a token, whose text is shown once (with a copy button) and never
// again; a fresh browser signs in with it and has its role; a name in use is
// refused in words; revoking the token sends its open browser back to sign-in;
// callers below administrator see no forms, only whom to ask.
import { run, screenshot, signInWithToken } from "./harness.mjs";

const NAME = "scanner-3";

await run(async ({ service, browser, check }) => {
  const adminContext = await browser.newContext();
  await adminContext.grantPermissions(["clipboard-read", "clipboard-write"], { origin: service.base });
  const page = await adminContext.newPage();
  page.on("dialog", (dialog) => void dialog.accept());
  await signInWithToken(page, service.base, service.token, "/access");
  await page.locator("#users-panel .empty").waitFor({ timeout: 10_000 });
  check("without single sign-on the users list says nobody has signed in",
    (await page.locator("#users-panel .empty").textContent()).includes("Nobody has signed in"));
  await page.locator("#tokens-panel .empty").waitFor({ timeout: 10_000 });

  await page.fill("#token-name", NAME);
  await page.selectOption("#token-role", "operator");
  await page.fill("#token-days", "30");
  await page.click("#token-create");
  const value = page.locator("#new-token-value");
  await value.waitFor({ timeout: 10_000 });
  const token = await value.inputValue();
  check("the new token's text is shown", /^[a-z]{3}_[A-Za-z0-9_-]{43}$/.test(token), token);
  check("with a warning that it is shown only once", (await page.locator("#new-token").textContent()).includes("shown only this once"));
  await page.click("#new-token-copy");
  await page.locator("#new-token", { hasText: "Copied" }).waitFor({ timeout: 5_000 });
  check("the copy button puts it on the clipboard", (await page.evaluate(() => navigator.clipboard.readText())) === token);

  await page.click("#new-token-done");
  const row = page.locator("#tokens-table tbody tr", { hasText: NAME });
  await row.waitFor({ timeout: 10_000 });
  const rowText = await row.textContent();
  check("the list shows the token's name, role, first characters and end",
    rowText.includes("operator") && rowText.includes(token.slice(0, 10)) && rowText.includes("valid until"), rowText);
  check("once put away, the token's text is nowhere on the screen", !(await page.content()).includes(token));
  await page.reload();
  await row.waitFor({ timeout: 10_000 });
  check("nor after a reload", !(await page.content()).includes(token));

  await page.fill("#token-name", ` ${NAME} `);
  await page.click("#token-create");
  await page.locator("#token-error").waitFor({ timeout: 10_000 });
  check("a name already in use is refused in words",
    (await page.locator("#token-error").textContent()).includes(`an active token named '${NAME}' already exists`));

  // A fresh browser signs in with the token and has its role.
  const machine = await (await browser.newContext()).newPage();
  await signInWithToken(machine, service.base, token, "/access");
  await machine.locator("#whoami", { hasText: NAME }).waitFor({ timeout: 10_000 });
  check("signing in with the new token works, with its role", (await machine.locator("#whoami").textContent()) === `${NAME} · operator`);
  await machine.locator("#needs-role").waitFor({ timeout: 10_000 });
  check("an operator sees no forms", (await machine.locator("#token-form, #users-table, #tokens-table").count()) === 0);

  const viewerMade = await service.api("POST", "/api/auth/tokens", { name: "wall-display", role: "viewer" });
  const viewer = await (await browser.newContext()).newPage();
  await signInWithToken(viewer, service.base, viewerMade.json.token, "/access");
  await viewer.locator("#needs-role").waitFor({ timeout: 10_000 });
  check("a viewer is told that managing users and tokens needs an administrator",
    (await viewer.locator("#needs-role").textContent()).includes("Only administrators can manage users and tokens"));
  check("a viewer sees no forms and no buttons", (await viewer.locator("#access-screen form, #access-screen button").count()) === 0);

  await screenshot(page, "access");

  // Revoking ends the token's use at once: its browser's next call is refused.
  await row.locator("button", { hasText: "Revoke" }).click();
  await row.filter({ hasText: "revoked" }).waitFor({ timeout: 10_000 });
  check("a revoked token stays listed, marked revoked, without a revoke button",
    (await row.locator("button").count()) === 0);
  // The open screen finds out at its next refresh (the shell's every 15 s).
  await machine.locator("#signin-error", { hasText: "no longer accepted" }).waitFor({ timeout: 30_000 });
  check("the revoked token's browser is back at sign-in, told why", await machine.locator("#token").isVisible());
});
