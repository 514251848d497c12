// The designer where nobody may change the flow directly: in a protected
// environment (for everyone, an admin included) and for a viewer anywhere.
// Both see the flow, can check it, and get no way to change it.
import { binaryArg, run, screenshot, signInWithToken, startService } from "./harness.mjs";
import { draftWhen, moveNode, openDesigner, selectNode, textOf } from "./designer-steps.mjs";

const FLOW = {
  flows: [{ id: "main", name: "Main" }],
  nodes: [
    { id: "press", type: "source", flow: "main", match: "*", x: 100, y: 100 },
    { id: "hub", type: "sink", flow: "main", sink: "hub", x: 400, y: 100 },
  ],
  edges: [{ id: "w1", from: "press", from_port: "out", to: "hub" }],
};

// What a read-only designer must not offer, and that its draft stays put
// when the person tries anyway.
async function checkReadOnly(page, service, check, who) {
  await page.locator('.react-flow__node[data-id="press"]').waitFor({ timeout: 10_000 });
  check(`${who}: the flow is shown`, (await page.locator(".react-flow__node").count()) === 2 && (await page.locator(".react-flow__edge").count()) === 1);
  check(`${who}: no palette and no deploy`, (await page.locator("#palette").count()) === 0 && (await page.locator("#deploy").count()) === 0);
  check(`${who}: checking the flow is still offered`, await page.locator("#validate").isEnabled());
  const before = (await service.api("GET", "/api/collab/draft")).json.seq;
  await moveNode(page, "press", 150, 120);
  await selectNode(page, "hub");
  await page.keyboard.press("Delete");
  const after = await draftWhen(service, () => false, 1_000);
  check(`${who}: dragging and deleting change nothing`, after.seq === before && after.flow.nodes.length === 2 && after.flow.nodes[0].x === 100, JSON.stringify(after.flow.nodes));
  check(`${who}: the node stays on the canvas`, (await page.locator(".react-flow__node").count()) === 2);
}

await run(
  async ({ service, browser, check }) => {
    const admin = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await signInWithToken(admin, service.base, service.token, "/flows");
    await openDesigner(admin, service.base);
    const notice = await textOf(admin, "#designer-readonly", /protected/);
    check("a protected environment makes the designer read-only", notice.includes("the prod environment is protected"), notice);
    const banner = await admin.locator("#environment-banner").boundingBox();
    const box = await admin.locator("#designer-readonly").boundingBox();
    check("the read-only notice sits under the environment banner", banner !== null && box !== null && box.y > banner.y + banner.height - 1);
    await checkReadOnly(admin, service, check, "protected");
    await screenshot(admin, "designer-readonly");

    // A viewer, on a service whose environment is not protected.
    const open = await startService(binaryArg(), { flow: FLOW });
    try {
      const token = (await open.api("POST", "/api/auth/tokens", { name: "vic", role: "viewer" })).json.token;
      const viewer = await browser.newPage({ viewport: { width: 1400, height: 900 } });
      await signInWithToken(viewer, open.base, token, "/flows");
      await openDesigner(viewer, open.base);
      const says = await textOf(viewer, "#designer-readonly", /role/);
      check("a viewer's designer is read-only", says.includes("your role (viewer) can look at the flow but not change it"), says);
      await checkReadOnly(viewer, open, check, "viewer");
      await screenshot(viewer, "designer-viewer");
    } finally {
      await open.stop();
    }
  },
  { flow: FLOW, config: "environment:\n  name: prod\n  protected: true\n" },
);
