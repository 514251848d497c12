// The apps screen against the real service: an app typed with a mistake
// shows the finding at its path (a click selects it in the text), is fixed,
// saved, published and opened at /apps/{slug}; a save over someone else's
// newer revision offers a reload; the draft preview shows the draft; a new
// app under an id in use replaces nothing and its reload opens that app; a
// delete is asked first; a viewer sees published titles only, no editing
// controls, and the service refuses a forced save.
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

const app = (markdown, type = "text") => ({
  id: "shift-notes",
  title: "Shift notes",
  description: "Notes handed over between shifts",
  roles: ["viewer"],
  pages: [{ id: "home", path: "/", title: "Notes", components: [{ id: "intro", type, markdown }] }],
});

await run(async ({ service, browser, check }) => {
  const viewport = { width: 1280, height: 800 };
  const editor = await tokenWithRole(service, "editor");
  const page = await (await browser.newContext({ viewport })).newPage();
  await signInWithToken(page, service.base, editor, "/app-store");
  await page.locator("#app-list").waitFor({ timeout: 15_000 });
  check("an editor sees the seeded apps with their state", (await page.locator("#app-state-team-hub").textContent()).startsWith("published"));

  // A mistake: a component type that does not exist.
  await page.click("#app-new");
  await page.fill("#app-editor-text", JSON.stringify(app("Hand over here.", "txet"), null, 2));
  const finding = page.locator("#app-findings li.error button").first();
  await finding.waitFor({ timeout: 15_000 });
  const path = await finding.getAttribute("data-path");
  check("the finding names the component's path", /pages\[0\]\.components\[0\]/.test(path), path);
  await finding.click();
  const selected = await page.evaluate(() => {
    const t = document.querySelector("#app-editor-text");
    return t.value.slice(t.selectionStart, t.selectionEnd);
  });
  check("a click on the finding selects its place in the text", selected.includes("txet"), selected);
  await page.click("#app-save");
  await page.locator("#app-editor-note.error").waitFor({ timeout: 10_000 });
  check("a save with errors is refused", (await service.api("GET", "/api/apps/shift-notes")).status === 404);

  // Fixed, saved, published.
  await page.fill("#app-editor-text", JSON.stringify(app("Hand over here."), null, 2));
  await page.locator("#app-findings-none").waitFor({ timeout: 15_000 });
  await page.click("#app-save");
  await page.locator("#app-editor-note", { hasText: "Saved as revision 1." }).waitFor({ timeout: 10_000 });
  await page.locator("#app-state-shift-notes", { hasText: "draft only" }).waitFor({ timeout: 10_000 });
  await page.click("#app-publish");
  await page.click("#confirm-dialog-ok");
  await page.locator("#app-editor-note", { hasText: "Published." }).waitFor({ timeout: 10_000 });
  await page.locator("#app-state-shift-notes", { hasText: "published (revision 1)" }).waitFor({ timeout: 10_000 });
  check("the app is published", true);
  await screenshot(page, "appstore");

  // Someone else saves a newer revision meanwhile.
  const theirs = await service.api("PUT", "/api/apps/shift-notes?if_rev=1", app("Their words."));
  check("another editor saved revision 2", theirs.status === 200 && theirs.json.app.rev === 2, theirs.text);
  await page.fill("#app-editor-text", JSON.stringify(app("My words."), null, 2));
  await page.click("#app-save");
  await page.locator("#app-stale").waitFor({ timeout: 10_000 });
  check("a stale save names the newer revision", (await page.locator("#app-stale").textContent()).includes("revision 2"));
  await page.click("#app-stale-reload");
  await page.waitForFunction(() => document.querySelector("#app-editor-text").value.includes("Their words."), null, { timeout: 10_000 });
  check("the reload shows the newer draft", true);

  // The draft preview shows the draft, the app its published copy.
  await page.click("#app-preview");
  await page.waitForURL(/\/apps\/shift-notes\?draft=true/);
  await page.locator("text=Their words.").waitFor({ timeout: 15_000 });
  check("the draft preview shows the draft", true);
  await page.goto(`${service.base}/apps/shift-notes`);
  await page.locator("text=Hand over here.").waitFor({ timeout: 15_000 });
  check("the published app opens at /apps/{slug}", (await page.locator("text=Their words.").count()) === 0);

  // A viewer: published titles, no editing controls, a forced save refused.
  const viewer = await tokenWithRole(service, "viewer");
  const seen = await (await browser.newContext({ viewport })).newPage();
  await signInWithToken(seen, service.base, viewer, "/app-store");
  await seen.locator("#app-list").waitFor({ timeout: 15_000 });
  const rows = await seen.locator("#app-list tbody").textContent();
  check("a viewer sees the published app's title", rows.includes("Shift notes"), rows);
  check("a viewer sees no editing controls", (await seen.locator("#app-new, #app-open-shift-notes, #app-editor").count()) === 0);
  const forced = await fetch(`${service.base}/api/apps/shift-notes`, { method: "PUT", headers: { Authorization: `Bearer ${viewer}`, "Content-Type": "application/json" }, body: JSON.stringify(app("x")) });
  check("the service refuses a viewer's save", forced.status === 403, String(forced.status));
  await screenshot(seen, "appstore-viewer");

  // A new app under an id already in use: nothing replaced, the id named.
  await page.goto(`${service.base}/app-store`);
  await page.click("#app-new");
  await page.fill("#app-editor-text", JSON.stringify(app("A copy."), null, 2));
  await page.click("#app-save");
  await page.locator("#app-stale").waitFor({ timeout: 10_000 });
  const taken = await page.locator("#app-stale").textContent();
  check("a new app under an id in use is told the id exists", taken.includes("An app with the id shift-notes already exists (revision 2)"), taken);
  const kept = await service.api("GET", "/api/apps/shift-notes");
  check("the app holding the id is not replaced", kept.json?.rev === 2 && JSON.stringify(kept.json?.draft).includes("Their words."), kept.text);
  await page.click("#app-stale-reload");
  await page.locator("#app-editor h3", { hasText: "shift-notes: revision 2" }).waitFor({ timeout: 10_000 });
  check("the reload opens the app holding the id", (await page.inputValue("#app-editor-text")).includes("Their words."));

  // Delete, asked first, with the choice to purge its records.
  await page.goto(`${service.base}/app-store`);
  await page.click("#app-open-shift-notes");
  await page.locator("#app-editor h3", { hasText: "revision 2" }).waitFor({ timeout: 10_000 });
  await page.click("#app-delete");
  await page.check("#app-delete-purge");
  await page.click("#confirm-dialog-ok");
  await page.locator("#app-state-shift-notes").waitFor({ state: "detached", timeout: 10_000 });
  check("the deleted app is gone", (await service.api("GET", "/api/apps/shift-notes")).status === 404);
});
