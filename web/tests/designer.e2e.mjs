// The flow designer against the real service: a flow built by dragging
// kinds from the palette and wiring their ports, kept in the shared draft,
// made live through the draft's deploy, and a second deploy of the same
// draft told in words.
import { run, screenshot, signInWithToken } from "./harness.mjs";
import { draftWhen, dropKind, EMPTY_FLOW, moveNode, nodeIds, openDesigner, selectNode, textOf, wire } from "./designer-steps.mjs";

await run(
  async ({ service, browser, check }) => {
    const page = await browser.newPage({ viewport: { width: 1500, height: 950 } });
    await signInWithToken(page, service.base, service.token, "/flows");
    await openDesigner(page, service.base);
    check("an empty flow says how to start", (await page.locator(".canvas-empty").textContent()).includes("drag a node kind"));

    const source = await dropKind(page, "source", 120, 180);
    const filter = await dropKind(page, "filter", 420, 180);
    const sink = await dropKind(page, "sink", 720, 180);
    check("three nodes dropped from the palette", [source, filter, sink].every(Boolean), String([source, filter, sink]));

    await wire(page, source, filter);
    await wire(page, filter, sink);
    await page.locator(".react-flow__edge").nth(1).waitFor({ state: "attached", timeout: 10_000 });

    const built = await draftWhen(service, (d) => d.flow.edges.length === 2);
    const kinds = Object.fromEntries(built.flow.nodes.map((n) => [n.id, n.type]));
    check("the shared draft holds the three nodes", kinds[source] === "source" && kinds[filter] === "filter" && kinds[sink] === "sink", JSON.stringify(kinds));
    const wires = built.flow.edges.map((e) => `${e.from}[${e.from_port}]>${e.to}`).sort();
    check("the shared draft holds both wires", JSON.stringify(wires) === JSON.stringify([`${filter}[out]>${sink}`, `${source}[out]>${filter}`].sort()), JSON.stringify(wires));
    check("a dropped node starts with its kind's settings", built.flow.nodes.find((n) => n.id === sink).sink === "hub");

    const startX = built.flow.nodes.find((n) => n.id === sink).x;
    await moveNode(page, sink, 0, 120);
    const moved = await draftWhen(service, (d) => d.flow.nodes.find((n) => n.id === sink).y !== built.flow.nodes.find((n) => n.id === sink).y);
    const sinkNow = moved.flow.nodes.find((n) => n.id === sink);
    check("moving a node keeps its new place in the draft", sinkNow.x === startX && sinkNow.y > built.flow.nodes.find((n) => n.id === sink).y + 60, JSON.stringify(sinkNow));

    // A wire that would close a loop is refused on the spot.
    await wire(page, sink, filter, "error");
    check("a loop is refused in words", (await textOf(page, "#collab-notices", /cycle/)).includes("would make a cycle"));

    await page.click("#validate");
    check("validating reports its outcome", (await textOf(page, "#check-result", /found/)).length > 0);

    // The filter's condition is still empty: the service refuses the flow.
    await page.click("#deploy");
    const refused = await textOf(page, "#deploy-result", /Not deployed/);
    check("a flow with errors is not deployed, in words", refused.includes("Not deployed: the flow has 1 error"), refused);
    check("nothing went live", (await service.api("GET", "/api/flow")).json.flow.nodes.length === 0);

    // The condition is written in the filter's settings form. The refused
    // deploy may have turned the side panel to its problems by now.
    await selectNode(page, filter);
    await page.click("#side-tab-settings");
    await page.fill("#setting-when", 'status.state == "running"');
    await page.locator("#setting-when").blur();
    await draftWhen(service, (d) => d.flow.nodes.find((n) => n.id === filter).when === 'status.state == "running"');
    await page.fill("#deploy-message", "first line from the designer");
    await page.click("#deploy");
    const deployed = await textOf(page, "#deploy-result", /is live/);
    check("the deploy says which version is live", /Version \d+ is live/.test(deployed), deployed);
    const live = (await service.api("GET", "/api/flow")).json;
    const liveWires = live.flow.edges.map((e) => `${e.from}[${e.from_port}]>${e.to}`).sort();
    check("GET /api/flow now holds the designed flow", live.flow.nodes.length === 3 && JSON.stringify(liveWires) === JSON.stringify(wires), JSON.stringify(live.flow));
    check("the live version is the one announced", deployed.includes(`Version ${live.version} `), `${deployed} / ${live.version}`);
    check("the draft shows no unsaved changes", (await textOf(page, "#unsaved", /^No unsaved/)).startsWith("No unsaved"));

    // A node added and deleted again leaves the draft as live.
    const extra = await dropKind(page, "map", 420, 420);
    await selectNode(page, extra);
    await page.keyboard.press("Delete");
    await page.waitForFunction((id) => !document.querySelector(`.react-flow__node[data-id="${id}"]`), extra);
    const afterDelete = await draftWhen(service, (d) => d.flow.nodes.length === 3 && d.seq > built.seq);
    check("a deleted node is gone from the draft", !afterDelete.flow.nodes.some((n) => n.id === extra) && (await nodeIds(page)).length === 3);

    await page.click("#deploy");
    const again = await textOf(page, "#deploy-result", /Nothing to deploy/);
    check("deploying an unchanged draft is told in words", again.includes(`Nothing to deploy: the shared draft is the same as the live flow (version ${live.version})`), again);
    await screenshot(page, "designer");

    // A polled directory's settings go where the service reads them: into
    // the source's `sftp` object.
    await selectNode(page, source);
    await page.click("#side-tab-settings");
    await page.fill("#setting-match", "sftp:orders");
    await page.locator("#setting-match").blur();
    await page.locator("#setting-sftp-host").waitFor({ timeout: 10_000 });
    await page.fill("#setting-sftp-host", "files.example.com");
    await page.locator("#setting-sftp-host").blur();
    const polled = await draftWhen(service, (d) => d.flow.nodes.find((n) => n.id === source).sftp?.host === "files.example.com");
    const sourceNode = polled.flow.nodes.find((n) => n.id === source);
    check("the SFTP form writes into the source's sftp object", sourceNode.host === undefined, JSON.stringify(sourceNode));
    const checked = await service.api("POST", "/api/flow/validate", { flow: polled.flow });
    check("and the service finds its sftp object", !checked.text.includes("needs an `sftp` object"), checked.text);

    // A number that does not parse is told, and the stored setting stays.
    await page.fill("#setting-sftp-port", "22x");
    await page.locator("#setting-sftp-port").blur();
    const told = await textOf(page, ".settings-form [role=alert]", /must be a number/);
    check("a number that does not parse is told, not stored", told.includes("SFTP port must be a number"), told);
    const kept = (await service.api("GET", "/api/collab/draft?flow=true")).json.flow.nodes.find((n) => n.id === source);
    check("and the setting is left as it was", kept.sftp.port === undefined && kept.sftp.host === "files.example.com", JSON.stringify(kept));
  },
  { flow: EMPTY_FLOW },
);
