// The variables screen against the real service in a protected
// environment: configuration and file variables listed with where they are
// defined, a credential's value never shown, a change that would make a
// posting node post for real refused with the node named, a configuration
// variable refused with the service's reason, and add, change and delete of
// a file variable.
import { run, screenshot, signInWithToken } from "./harness.mjs";

const config = `
environment:
  name: prod
  protected: true
vars:
  POST_MODE: sandbox_only
`;

const flow = {
  flows: [{ id: "main", name: "Main" }],
  nodes: [
    { id: "orders", type: "source", flow: "main", match: "inject:orders" },
    {
      id: "post-orders",
      type: "http",
      flow: "main",
      label: "Post orders to ERP",
      url: "https://erp.example.com/orders",
      method: "POST",
      mode: "${var:POST_MODE}",
    },
  ],
  edges: [{ id: "orders-post", from: "orders", to: "post-orders" }],
};

const SECRET = "s3cret-e2e-value";

await run(
  async ({ service, browser, check }) => {
    const page = await (await browser.newContext()).newPage();
    await signInWithToken(page, service.base, service.token, "/variables");
    await page.locator("#var-POST_MODE").waitFor({ timeout: 10_000 });
    // The environment is read apart from the table and may come after it.
    const environment = page.locator("#vars-environment", { hasText: "prod (protected" });
    check("the environment is named as protected", await environment.waitFor({ timeout: 10_000 }).then(() => true, () => false), await page.locator("#vars-environment").textContent());
    const row = await page.locator("#vars-table tr", { has: page.locator("#var-POST_MODE") }).textContent();
    check("a configuration variable says where it is defined", row.includes("sandbox_only") && row.includes("configuration file") && row.includes("change it in the configuration file"), row);

    const save = async (name, value) => {
      await page.fill("#var-name", name);
      await page.fill("#var-value", value);
      await page.click("#var-save");
    };

    await save("LINE_NAME", "Line 7");
    await page.locator("#var-LINE_NAME").waitFor({ timeout: 10_000 });
    check("a new variable is listed from the variables file", (await page.locator("#vars-table tr", { has: page.locator("#var-LINE_NAME") }).textContent()).includes("variables file"));

    await save("ERP_API_TOKEN", SECRET);
    await page.locator("#var-ERP_API_TOKEN").waitFor({ timeout: 10_000 });
    check("a credential's value is never shown", !(await page.content()).includes(SECRET));
    check("the service keeps it", (await service.api("GET", "/api/vars")).json.vars.some((v) => v.name === "ERP_API_TOKEN" && v.value === SECRET));
    // Every name the service masks in its own replies hides its value on the
    // screen the program serves.
    for (const name of ["SIGNING_KEY", "ERP_AUTHORIZATION", "SESSION_COOKIE", "ERP_PRIVATE_PEM"]) {
      const value = `value-of-${name}`;
      await save(name, value);
      await page.locator(`#var-${name}`).waitFor({ timeout: 10_000 });
      check(`the value of ${name} is never shown`, !(await page.content()).includes(value));
    }

    await page.click("#edit-LINE_NAME");
    check("editing starts from the current value", (await page.inputValue("#var-value")) === "Line 7");
    await page.fill("#var-value", "Line 8");
    await page.click("#var-save");
    await page.locator("#vars-table", { hasText: "Line 8" }).waitFor({ timeout: 10_000 });
    check("a changed value is shown", true);

    await save("POST_MODE", "LIVE ");
    const refusal = await page.locator("#golive-refusal").textContent({ timeout: 10_000 });
    check("switching a posting node to live is refused and explained", refusal.includes("go-live") && refusal.includes("second approver"), refusal);
    check("the refusal names the node", (await page.locator("#golive-nodes").textContent()).includes("Post orders to ERP (node post-orders in flow main)"));
    check("nothing changed", (await service.api("GET", "/api/vars")).json.vars.find((v) => v.name === "POST_MODE").value === "sandbox_only");
    await screenshot(page, "variables");

    await save("POST_MODE", "read_only");
    const error = await page.locator("#var-error").textContent({ timeout: 10_000 });
    check("a configuration variable cannot be changed here, and the screen says so", error.includes("defined in the config file"), error);

    page.once("dialog", (dialog) => void dialog.accept());
    await page.click("#delete-LINE_NAME");
    await page.locator("#var-LINE_NAME").waitFor({ state: "detached", timeout: 10_000 });
    check("a deleted variable is gone", !(await service.api("GET", "/api/vars")).json.vars.some((v) => v.name === "LINE_NAME"));

    const made = await service.api("POST", "/api/auth/tokens", { name: "vars-viewer", role: "viewer" });
    const viewer = await (await browser.newContext()).newPage();
    await signInWithToken(viewer, service.base, made.json.token, "/variables");
    const text = await viewer.locator("#variables").locator("..").textContent();
    check("a viewer is told who can see variables and is offered no change", text.includes("editors and admins") && (await viewer.locator("#var-form").count()) === 0);
  },
  { config, flow },
);
