// The designer's editing basics against the real service: undo and redo
// (buttons and Ctrl+Z / Ctrl+Shift+Z) of an add, a wire and a delete, each
// reaching the shared draft; copy and paste of a selection; and discarding
// the draft's changes after a confirmation.
import { run, screenshot, signInWithToken } from "./harness.mjs";
import { draftWhen, dropKind, EMPTY_FLOW, nodeIds, openDesigner, selectNode, wire } from "./designer-steps.mjs";

const node = (id) => `.react-flow__node[data-id="${id}"]`;
const shape = (d) => `${d.flow.nodes.map((n) => n.id).sort().join(",")}|${d.flow.edges.map((e) => `${e.from}>${e.to}`).sort().join(",")}`;

await run(
  async ({ service, browser, check }) => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await signInWithToken(page, service.base, service.token, "/flows");
    await openDesigner(page, service.base);
    // Keys go to the page, not a field.
    const press = async (keys) => {
      await page.locator("#canvas .react-flow__pane").click({ position: { x: 20, y: 20 } });
      await page.keyboard.press(keys);
    };

    const a = await dropKind(page, "source", 120, 160);
    const b = await dropKind(page, "sink", 460, 160);
    await draftWhen(service, (d) => d.flow.nodes.length === 2);

    // An add undone and redone.
    await press("Control+z");
    let draft = await draftWhen(service, (d) => d.flow.nodes.length === 1);
    check("Ctrl+Z takes the last add back", shape(draft) === `${a}|`, shape(draft));
    await press("Control+Shift+z");
    draft = await draftWhen(service, (d) => d.flow.nodes.length === 2);
    check("Ctrl+Shift+Z puts it back", shape(draft) === `${[a, b].sort().join(",")}|`, shape(draft));

    // A wire undone and redone with the buttons.
    await wire(page, a, b);
    await draftWhen(service, (d) => d.flow.edges.length === 1);
    await page.click("#undo");
    draft = await draftWhen(service, (d) => d.flow.edges.length === 0);
    check("Undo cuts the new wire", draft.flow.edges.length === 0 && draft.flow.nodes.length === 2);
    await page.click("#redo");
    draft = await draftWhen(service, (d) => d.flow.edges.length === 1);
    check("Redo wires it again", draft.flow.edges.length === 1);

    // A delete undone brings the node back with its wire.
    await selectNode(page, b);
    await page.keyboard.press("Delete");
    await page.waitForFunction((id) => !document.querySelector(`.react-flow__node[data-id="${id}"]`), b);
    await draftWhen(service, (d) => d.flow.nodes.length === 1);
    await press("Control+z");
    draft = await draftWhen(service, (d) => d.flow.nodes.length === 2 && d.flow.edges.length === 1);
    check("undoing a delete brings the node and its wire back", shape(draft) === `${[a, b].sort().join(",")}|${a}>${b}`, shape(draft));
    await page.locator(node(b)).waitFor({ timeout: 10_000 });

    // Copy and paste of both nodes and the wire between them.
    await selectNode(page, a);
    await page.locator(`${node(b)} .node-label`).click({ modifiers: ["Shift"] });
    await page.waitForFunction(() => document.querySelectorAll(".react-flow__node.selected").length === 2);
    check("Shift-click picks a second node", true);
    await page.keyboard.press("Control+c");
    await page.keyboard.press("Control+v");
    draft = await draftWhen(service, (d) => d.flow.nodes.length === 4);
    check("paste adds copies of both nodes and their wire", draft.flow.nodes.length === 4 && draft.flow.edges.length === 2, shape(draft));
    check("the copies keep their kinds", draft.flow.nodes.filter((n) => n.type === "sink").length === 2);
    await screenshot(page, "designer-editing");

    // Discard: asked first, then the draft is the live (empty) flow again.
    await page.click("#discard-draft");
    await page.locator("#confirm-dialog").waitFor({ timeout: 10_000 });
    await page.click("#confirm-dialog-ok");
    draft = await draftWhen(service, (d) => d.flow.nodes.length === 0);
    check("discarding the draft after the question empties it", draft.flow.nodes.length === 0);
    await page.waitForFunction(() => document.querySelectorAll(".react-flow__node").length === 0);
    check("and the canvas shows it", (await nodeIds(page)).length === 0);
  },
  { flow: EMPTY_FLOW },
);
