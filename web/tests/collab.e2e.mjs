// Two people in the flow designer at once, each in a browser session of
// their own: each sees the other, an edit in one shows in the other, and
// a socket that drops comes back and catches up with what it missed while
// its own offline edit reaches the other.
import { run, screenshot, signInWithToken } from "./harness.mjs";
import { draftWhen, dropKind, EMPTY_FLOW, nodeIds, openDesigner, selectNode, textOf, wire } from "./designer-steps.mjs";

const sorted = (list) => [...list].sort();
const same = (a, b) => JSON.stringify(sorted(a)) === JSON.stringify(sorted(b));

await run(
  async ({ service, browser, check }) => {
    const tokenFor = async (name) => (await service.api("POST", "/api/auth/tokens", { name, role: "editor" })).json.token;
    const [annToken, bobToken] = [await tokenFor("ann"), await tokenFor("bob")];

    // Ann's socket goes through a relay the test can cut and hold down.
    const relay = { down: false, current: null, hellos: [], welcomes: [] };
    const annContext = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    await annContext.routeWebSocket(/\/api\/ws\/collab/, (page) => {
      if (relay.down) return page.close();
      const server = page.connectToServer();
      page.onMessage((m) => {
        const message = JSON.parse(m);
        if (message.type === "hello") relay.hellos.push(message);
        server.send(m);
      });
      server.onMessage((m) => {
        const message = JSON.parse(m);
        if (message.type === "welcome") relay.welcomes.push(message);
        page.send(m);
      });
      relay.current = { page, server };
    });
    const bobContext = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const ann = await annContext.newPage();
    const bob = await bobContext.newPage();
    await signInWithToken(ann, service.base, annToken, "/flows");
    await signInWithToken(bob, service.base, bobToken, "/flows");
    await openDesigner(ann, service.base);
    await openDesigner(bob, service.base);

    check("Ann sees Bob", (await textOf(ann, "#peers", /bob/)).includes("bob"));
    check("Bob sees Ann", (await textOf(bob, "#peers", /ann/)).includes("ann"));

    const source = await dropKind(ann, "source", 150, 150);
    await bob.locator(`.react-flow__node[data-id="${source}"]`).waitFor({ timeout: 10_000 });
    check("Ann's new node appears for Bob", true);
    const sink = await dropKind(bob, "sink", 550, 150);
    await ann.locator(`.react-flow__node[data-id="${sink}"]`).waitFor({ timeout: 10_000 });
    check("Bob's new node appears for Ann", true);
    await wire(ann, source, sink);
    await bob.locator(".react-flow__edge").first().waitFor({ state: "attached", timeout: 10_000 });
    check("Ann's wire appears for Bob", (await bob.locator(".react-flow__edge").count()) === 1);

    await selectNode(ann, source);
    const mark = await textOf(bob, `.react-flow__node[data-id="${source}"] .node-peers`, /ann/);
    check("Bob sees which node Ann has selected", mark.includes("ann"), mark);

    // Ann's connection drops and stays down for a while.
    const seenBeforeDrop = relay.welcomes.length;
    relay.down = true;
    relay.current.page.close();
    relay.current.server.close();
    check("Ann is told the connection is lost", (await textOf(ann, "#collab-status", /lost/)).includes("reconnecting"));
    const gone = await bob.waitForFunction(() => !document.querySelector("#peers")?.textContent?.includes("ann"), null, { timeout: 10_000 }).then(
      () => true,
      () => false,
    );
    check("Bob sees Ann leave", gone);

    const filter = await dropKind(bob, "filter", 350, 300);
    const offline = await dropKind(ann, "map", 450, 380);
    check("Ann's offline edit waits to be sent", (await textOf(ann, "#collab-status", /wait/)).includes("1 change waits to be sent"));
    await draftWhen(service, (d) => d.flow.nodes.some((n) => n.id === filter));

    relay.down = false;
    await ann.locator("#collab-status.link-ok").waitFor({ timeout: 20_000 });
    const hello = relay.hellos.at(-1);
    const welcome = relay.welcomes.at(-1);
    check("Ann's reconnect says where she left off", relay.welcomes.length > seenBeforeDrop && typeof hello.epoch === "string" && Number.isInteger(hello.seq), JSON.stringify(hello));
    check("the room sends Ann only what she missed", welcome.mode === "delta" && welcome.ops.some((o) => o.op.t === "node_add" && o.op.node.id === filter), JSON.stringify(welcome).slice(0, 300));

    await ann.locator(`.react-flow__node[data-id="${filter}"]`).waitFor({ timeout: 10_000 });
    await bob.locator(`.react-flow__node[data-id="${offline}"]`).waitFor({ timeout: 10_000 });
    const draft = await draftWhen(service, (d) => d.flow.nodes.length === 4);
    const expected = draft.flow.nodes.map((n) => n.id);
    check("Ann, Bob and the room hold the same nodes", same(await nodeIds(ann), expected) && same(await nodeIds(bob), expected) && same(expected, [source, sink, filter, offline]), JSON.stringify([await nodeIds(ann), await nodeIds(bob), expected]));
    check("the draft kept the wire", draft.flow.edges.length === 1 && draft.flow.edges[0].from === source && draft.flow.edges[0].to === sink);
    check("Bob sees Ann again", (await textOf(bob, "#peers", /ann/)).includes("ann"));
    await screenshot(ann, "collab");
    await screenshot(bob, "collab-second");
  },
  { flow: EMPTY_FLOW },
);
