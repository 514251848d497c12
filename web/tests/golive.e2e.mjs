// The go-live screen against the real service in a protected environment:
// the variables screen's refusal leads to it, an editor files a request and
// is refused when approving it herself (the two-person rule explained), a
// viewer sees how every node posts but no action, and an operator whose
// token another person made approves it: the variable is set live.
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

const config = `
environment:
  name: prod
  protected: true
finance:
  go_live:
    approver_role: operator
`;

const flow = {
  flows: [{ id: "main", name: "Main" }],
  nodes: [
    { id: "orders", type: "source", flow: "main", match: "inject:orders" },
    { id: "post-orders", type: "http", flow: "main", label: "Post orders to ERP", url: "https://erp.example.com/orders", method: "POST", mode: "${var:POST_MODE}" },
    { id: "post-test", type: "http", flow: "main", label: "Post to the test ERP", url: "https://erp-test.example.com/orders", method: "POST", mode: "sandbox_only" },
  ],
  edges: [
    { id: "a", from: "orders", to: "post-orders" },
    { id: "b", from: "orders", to: "post-test" },
  ],
};

// A token made by the holder of `token`: its person is that holder.
async function tokenMadeBy(service, token, name, role) {
  const reply = await fetch(`${service.base}/api/auth/tokens`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ name, role }),
  });
  if (reply.status !== 201) throw new Error(`could not make the ${name} token: ${reply.status} ${await reply.text()}`);
  return (await reply.json()).token;
}

await run(
  async ({ service, browser, check }) => {
    const set = await service.api("PUT", "/api/vars/POST_MODE", { value: "sandbox_only" });
    check("a sandbox mode is set without a sign-off", set.status === 200, set.text);

    // The variables screen's refusal leads to the go-live screen, filled in.
    const admin = await (await browser.newContext()).newPage();
    await signInWithToken(admin, service.base, service.token, "/variables");
    await admin.locator("#var-POST_MODE").waitFor({ timeout: 10_000 });
    await admin.click("#edit-POST_MODE");
    await admin.fill("#var-value", "live");
    await admin.click("#var-save");
    await admin.locator("#golive-ask").click({ timeout: 10_000 });
    await admin.locator("#golive-var").waitFor({ timeout: 10_000 });
    check("the refusal links to the go-live form for that change", (await admin.inputValue("#golive-var")) === "POST_MODE" && (await admin.inputValue("#golive-value")) === "live");

    const editor = await (await browser.newContext()).newPage();
    await signInWithToken(editor, service.base, await tokenWithRole(service, "editor"), "/golive?var=POST_MODE&value=live");
    await editor.locator("#posting-nodes tbody tr").nth(1).waitFor({ timeout: 10_000 });
    const nodes = await editor.locator("#posting-nodes").textContent();
    check("each posting node says how it posts and what it needs", nodes.includes("posts to the sandbox (from a variable)") && nodes.includes("needs a go-live sign-off") && nodes.includes("posts to the sandbox (fixed in the flow)"), nodes);
    check("who approves is said", (await editor.locator("#golive-approver").textContent()).includes("the operator role or above, never by the person who asked"));
    await editor.click("#golive-submit");
    check("a request without a reason is not sent", (await editor.locator("#golive-file-error").textContent()) === "Say what was checked before going live (a ticket, a test).");
    await editor.fill("#golive-reason", "UAT run 42 passed");
    await editor.click("#golive-submit");
    await editor.locator("#golive-file-notice").waitFor({ timeout: 10_000 });
    check("the request is filed and waits", (await editor.locator("#golive-state").textContent()) === "waiting for a second person");
    check("the filer is told someone else must approve", (await editor.locator("#golive-yours").isVisible()));
    await editor.click("#golive-approve");
    const refused = await editor.locator("#golive-error").textContent({ timeout: 10_000 });
    check("the filer's own approval is refused and the rule explained", refused.includes("a go-live needs two people") && refused.includes("not even with an API token they made"), refused);
    check("nothing changed", (await service.api("GET", "/api/vars")).json.vars.find((v) => v.name === "POST_MODE").value === "sandbox_only");
    await screenshot(editor, "golive-refused");

    const viewer = await (await browser.newContext()).newPage();
    await signInWithToken(viewer, service.base, await tokenWithRole(service, "viewer"), "/golive");
    await viewer.locator("#golive-requests tbody tr").first().waitFor({ timeout: 10_000 });
    check("a viewer sees the posting modes", (await viewer.locator("#posting-nodes").textContent()).includes("go-live #1 waiting for approval"));
    check("a viewer is not offered a request form", (await viewer.locator("#golive-file").count()) === 0 && (await viewer.locator("#needs-role").textContent()).includes("Only editors can ask for a go-live"));
    await viewer.locator("#golive-requests button").first().click();
    await viewer.locator("#golive-detail").waitFor({ timeout: 10_000 });
    check("a viewer is told who decides and offered no action", (await viewer.locator("#golive-not-yours").isVisible()) && (await viewer.locator("#golive-approve, #golive-reject, #golive-cancel").count()) === 0);

    // An operator token that an admin token made: a different person from
    // the filer, whose token the service's own token made.
    const boss = await tokenWithRole(service, "admin");
    const operator = await (await browser.newContext()).newPage();
    await signInWithToken(operator, service.base, await tokenMadeBy(service, boss, "shift-lead", "operator"), "/golive");
    await operator.locator("#golive-requests button").first().click();
    await operator.locator("#golive-approve").waitFor({ timeout: 10_000 });
    check("the operator may not withdraw someone else's request", (await operator.locator("#golive-cancel").count()) === 0);
    await operator.fill("#golive-comment", "checked with finance");
    await operator.click("#golive-approve");
    await operator.locator("#golive-applied").waitFor({ timeout: 10_000 });
    const decision = await operator.locator("#golive-decision").textContent();
    check("the approval is recorded with its comment", decision.startsWith("approved by shift-lead") && decision.includes("checked with finance"), decision);
    check("the variable is set live", (await service.api("GET", "/api/vars")).json.vars.find((v) => v.name === "POST_MODE").value === "live");
    await operator.locator("#posting-nodes", { hasText: "signed off by shift-lead (request #1)" }).waitFor({ timeout: 15_000 });
    check("the node shows its sign-off", (await operator.locator("#posting-nodes").textContent()).includes("posts for real (from a variable)"));
    await screenshot(operator, "golive-approved");
  },
  { config, flow },
);
