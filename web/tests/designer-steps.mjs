// What a person does in the flow designer, as browser steps shared by the
// designer's end-to-end tests.

// A flow with one empty tab, for a designer that starts blank.
export const EMPTY_FLOW = { flows: [{ id: "main", name: "Main" }], nodes: [], edges: [] };

const node = (id) => `.react-flow__node[data-id="${id}"]`;

// Opens the designer and waits until it is live with the shared draft.
export async function openDesigner(page, base) {
  await page.goto(`${base}/flows`);
  await page.locator("#collab-status.link-ok").waitFor({ timeout: 15_000 });
}

// Drags a kind from the palette onto the canvas at (x, y) inside it; the
// id of the node that appears.
export async function dropKind(page, type, x, y) {
  const before = await nodeIds(page);
  await page.dragAndDrop(`#palette-${type}`, "#canvas", { targetPosition: { x, y } });
  await page.waitForFunction(
    ([kind, known]) => [...document.querySelectorAll(".react-flow__node")].some((n) => !known.includes(n.dataset.id) && n.querySelector(`[data-kind="${kind}"]`)),
    [type, before],
    { timeout: 10_000 },
  );
  const after = await nodeIds(page);
  return after.find((id) => !before.includes(id));
}

export async function nodeIds(page) {
  return page.$$eval(".react-flow__node", (nodes) => nodes.map((n) => n.dataset.id));
}

// Wires an output port of one node to the input of another by dragging.
export async function wire(page, from, to, port = "out") {
  const start = await page.locator(`${node(from)} .react-flow__handle.source[data-handleid="${port}"]`).boundingBox();
  const end = await page.locator(`${node(to)} .react-flow__handle.target`).boundingBox();
  await page.mouse.move(start.x + start.width / 2, start.y + start.height / 2);
  await page.mouse.down();
  await page.mouse.move(end.x + end.width / 2, end.y + end.height / 2, { steps: 12 });
  await page.mouse.up();
}

// Drags a node by its body.
export async function moveNode(page, id, dx, dy) {
  const box = await page.locator(`${node(id)} .node-label`).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + dx, box.y + box.height / 2 + dy, { steps: 10 });
  await page.mouse.up();
}

export async function selectNode(page, id) {
  await page.locator(`${node(id)} .node-label`).click();
}

// The shared draft as the service holds it, polled until `ready` accepts it.
export async function draftWhen(service, ready, timeoutMs = 10_000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const draft = (await service.api("GET", "/api/collab/draft?flow=true")).json;
    if (ready(draft) || Date.now() > until) return draft;
    await new Promise((r) => setTimeout(r, 150));
  }
}

// Waits until the page's text for `selector` matches `pattern`; the text.
export async function textOf(page, selector, pattern, timeoutMs = 10_000) {
  const locator = page.locator(selector);
  await locator.filter({ hasText: pattern }).waitFor({ timeout: timeoutMs }).catch(() => {});
  return (await locator.textContent().catch(() => "")) ?? "";
}
