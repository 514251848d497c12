// Published apps at /apps/{slug} against the real service: the three
// example apps for a viewer, an operator and an admin; the team hub's task
// board end to end; the quote desk's form answered by its flow; and an app
// of this test whose records hold a script address and whose markdown holds
// a script tag, with a table that pages, a condition, refused input and a
// flow that is not deployed. No browser dialog may ever open.
import { run, screenshot, signInWithToken, tokenWithRole } from "./harness.mjs";

const QUOTE = `function transform(record) {
  var prices = { "SKU-100": 120000, "SKU-200": 45000, "SKU-300": 9000 };
  var price = prices[record.sku];
  if (price === undefined) throw new Error("unknown SKU '" + record.sku + "' (known: SKU-100, SKU-200, SKU-300)");
  var qty = Number(record.qty);
  if (!Number.isInteger(qty) || qty < 1 || qty > 10000) throw new Error("qty must be a whole number from 1 to 10000");
  var discount = qty >= 100 ? 10 : qty >= 20 ? 5 : 0;
  var total = Math.round(price * qty * (1 - discount / 100));
  var shown = String(total).replace(/\\B(?=(\\d{3})+(?!\\d))/g, ",");
  return { quote_id: "Q" + Date.now().toString(36), customer: record.customer, sku: record.sku, qty: qty,
    unit_price: price, discount_pct: discount, total: total, currency: "IDR", message: qty + " x " + record.sku + ": IDR " + shown };
}`;

const flow = {
  flows: [{ id: "quote", name: "Quote answer" }],
  nodes: [
    { id: "src", type: "source", flow: "quote", match: "app:quote-desk/quote", x: 100, y: 100 },
    { id: "price", type: "transform", flow: "quote", backend: "js", script: QUOTE, on_error: "fail", x: 300, y: 100 },
  ],
  edges: [{ id: "a", from: "src", to: "price" }],
};

const quoteDesk = {
  id: "quote-desk",
  title: "Quote desk",
  description: "Ask the flow for a price and get the answer back.",
  icon: "calculator",
  roles: ["viewer"],
  theme: { primary: "#7c3aed", accent: "#b45309", density: "comfortable", mode: "auto", radius: "md" },
  actions: {
    quote: { type: "flow", flow: "quote", roles: ["operator"], wait_ms: 15000, params: { customer: "${user.name}", sku: "${input.sku}", qty: "${input.qty}" } },
  },
  pages: [
    {
      id: "home",
      path: "/",
      title: "Quote",
      components: [
        { id: "intro", type: "text", markdown: "5 % off from 20 pieces, 10 % from 100." },
        {
          id: "form",
          type: "form",
          title: "Ask for a quote",
          action: "quote",
          schema: {
            type: "object",
            properties: {
              sku: { type: "string", enum: ["SKU-100", "SKU-200", "SKU-300"], default: "SKU-100" },
              qty: { type: "integer", minimum: 1, maximum: 10000, default: 10 },
            },
            required: ["sku", "qty"],
          },
          submit_label: "Get quote",
          on_success: { toast: "${data.message}", set_params: { answer: "${data.message}", total: "${data.total}" } },
        },
        { id: "answer", type: "text", markdown: "Last quote: **${params.answer|none yet}**", visible_when: "${params.answer}" },
      ],
    },
  ],
};

const checks = {
  id: "e2e-checks",
  title: "Checks",
  roles: ["viewer"],
  collections: {
    links: {
      title: "Links",
      write_roles: ["operator"],
      schema: { type: "object", properties: { title: { type: "string", minLength: 3 }, url: { type: "string" }, n: { type: "integer" } }, required: ["title"] },
    },
    requests: {
      title: "Requests",
      write_roles: ["operator"],
      schema: { type: "object", properties: { title: { type: "string" }, status: { type: "string" } }, required: ["title"] },
    },
  },
  sources: {
    links: { type: "collection", collection: "links" },
    bad: { type: "collection", collection: "links", filter: { title: "Bad link" } },
    flowless: { type: "flow", flow: "missing", roles: ["viewer"] },
    requests: { type: "collection", collection: "requests" },
  },
  actions: {
    add_link: { type: "collection_create", collection: "links", roles: ["operator"], success: "Added." },
    add_request: { type: "collection_create", collection: "requests", roles: ["operator"] },
    decide: { type: "collection_update", collection: "requests", roles: ["operator"], data: { status: "${input.status}" }, success: "Decided." },
  },
  // The navigation reads the same template context as the page: `now` too.
  navigation: { items: [{ label: "Now ${now|unset}", page: "home", visible_when: "${now}" }] },
  pages: [
    {
      id: "home",
      path: "/",
      title: "Checks",
      params: { show: { type: "string", default: "no" } },
      components: [
        { id: "note", type: "text", markdown: "Hello <script>window.__pwned = 1</script> and [bad](javascript:alert(1)) and [good](/apps/e2e-checks)" },
        { id: "secret", type: "text", markdown: "Shown on request", visible_when: "${params.show} == yes" },
        { id: "link-table", type: "table", source: "links", page_size: 5, columns: [{ field: "title", label: "Title" }, { field: "url", label: "URL" }] },
        { id: "bad-table", type: "table", source: "bad", columns: [{ field: "title", label: "Title" }], row_actions: [{ label: "Visit", href: "${row.url}" }] },
        { id: "bad-image", type: "image", src: "${params.img}", alt: "picture" },
        { id: "bad-add", type: "button", button: { label: "Add a bad link", action: "add_link", input: { title: "x" } } },
        { id: "flowless", type: "table", source: "flowless", columns: [{ field: "a" }] },
        {
          id: "decisions",
          type: "approvals",
          source: "requests",
          title_field: "title",
          approve: { label: "Approve", action: "decide", input: { status: "approved" }, when: "${row.status} == open" },
          reject: { label: "Reject", action: "decide", input: { status: "rejected" }, tone: "danger", confirm: "Reject ${row.title}?" },
        },
      ],
    },
  ],
};

async function publish(service, app) {
  const saved = await service.api("PUT", `/api/apps/${app.id}`, app);
  if (saved.status !== 200 && saved.status !== 201) throw new Error(`could not save ${app.id}: ${saved.status} ${saved.text}`);
  const published = await service.api("POST", `/api/apps/${app.id}/publish`);
  if (published.status !== 200) throw new Error(`could not publish ${app.id}: ${published.status} ${published.text}`);
}

// A signed-in page of `role` that counts app action calls and fails the run
// on any browser dialog.
async function signedIn(browser, service, role, token, path, dialogs) {
  const page = await (await browser.newContext()).newPage();
  page.on("dialog", (dialog) => {
    dialogs.push(`${role}: ${dialog.message()}`);
    void dialog.dismiss();
  });
  page.actions = 0;
  page.on("request", (request) => {
    if (request.url().includes("/actions/")) page.actions += 1;
  });
  await signInWithToken(page, service.base, token, path);
  return page;
}

const shownPage = (page, id) => page.locator(`#app-page[data-page="${id}"]`).waitFor({ timeout: 15_000 });
const toast = (page, text) => page.locator(".app-toast", { hasText: text }).waitFor({ timeout: 20_000 });
// Each table of a board reloads on its own: a row that appeared in one may
// still be shown in the other for a moment. True once it is gone there.
const leaves = (rows) => rows.first().waitFor({ state: "detached", timeout: 15_000 }).then(() => true, () => false);

await run(
  async ({ service, browser, check }) => {
    await publish(service, quoteDesk);
    await publish(service, checks);
    const dialogs = [];
    const tokens = { viewer: await tokenWithRole(service, "viewer"), operator: await tokenWithRole(service, "operator"), admin: service.token };
    const pages = {};
    for (const role of ["viewer", "operator", "admin"]) pages[role] = await signedIn(browser, service, role, tokens[role], "/apps/team-hub", dialogs);

    // Every example app page, as each role sees it.
    for (const slug of ["line-board", "finance-exceptions", "team-hub"]) {
      for (const role of ["viewer", "operator", "admin"]) {
        const view = await fetch(`${service.base}/api/apps/${slug}/runtime`, { headers: { Authorization: `Bearer ${tokens[role]}` } }).then((r) => r.json());
        for (const p of view.app.pages) {
          const page = pages[role];
          await page.goto(`${service.base}/apps/${slug}/${p.id}`);
          await shownPage(page, p.id);
          await page.locator(".loading").first().waitFor({ state: "detached", timeout: 15_000 }).catch(() => {});
          await screenshot(page, `apps-${slug}-${p.id}-${role}`);
        }
        const ids = view.app.pages.map((p) => p.id).join(",");
        if (slug === "finance-exceptions") {
          check(`finance exceptions shows ${role} the pages of the role`, ids === (role === "viewer" ? "exceptions" : "exceptions,approvals,workbench"), ids);
        }
      }
    }
    const viewer = pages.viewer;
    await viewer.goto(`${service.base}/apps/finance-exceptions/workbench`);
    await shownPage(viewer, "exceptions");
    check("a viewer sent to an operator page gets the app's home", (await viewer.locator("#app-nav").textContent()).includes("Workbench") === false);

    for (const role of ["viewer", "admin"]) {
      await pages[role].goto(`${service.base}/apps/team-hub/about`);
      await shownPage(pages[role], "about");
      await pages[role].locator("#tab-tab-team").waitFor({ timeout: 10_000 });
    }
    check("the admin-only tab is missing for a viewer", (await viewer.locator("#tab-tab-admin").count()) === 0);
    check("and offered to an admin", (await pages.admin.locator("#tab-tab-admin").count()) === 1);
    const banner = await pages.admin.locator("#banner-img").getAttribute("src");
    check("the about page shows its SVG picture through an image element", (banner ?? "").startsWith("data:image/svg+xml"), banner);
    const guide = pages.admin.locator("#guide-link-link");
    check("a link to another origin opens without a handle on this window", (await guide.getAttribute("rel")) === "noopener noreferrer");

    // Team hub: the task board end to end.
    const operator = pages.operator;
    await operator.goto(`${service.base}/apps/team-hub/add`);
    await shownPage(operator, "add");
    check("the new task form starts with the status to do", (await operator.locator("#add-form-status").inputValue()) === "todo");
    await operator.fill("#add-form-title", "Write the report");
    await operator.click("#add-form-submit");
    await toast(operator, "Task added.");
    check("the form is emptied after the task was added", (await operator.locator("#add-form-title").inputValue()) === "");

    await operator.goto(`${service.base}/apps/team-hub/tasks`);
    await shownPage(operator, "tasks");
    await operator.locator("#c-todo-table tbody tr", { hasText: "Write the report" }).waitFor({ timeout: 15_000 });
    check("the new task is on the board under To do", true);
    await operator.locator("#c-todo-table tbody tr", { hasText: "Write the report" }).getByRole("button", { name: "Start" }).click();
    await toast(operator, "Started.");
    await operator.locator("#c-doing-table tbody tr", { hasText: "Write the report" }).waitFor({ timeout: 15_000 });
    check("Start moves it to Doing", await leaves(operator.locator("#c-todo-table tbody tr", { hasText: "Write the report" })));
    await operator.locator("#c-doing-table tbody tr", { hasText: "Write the report" }).getByRole("button", { name: "Done" }).click();
    await toast(operator, "Done.");
    await operator.locator("#c-done-table tbody tr", { hasText: "Write the report" }).waitFor({ timeout: 15_000 });
    check("Done moves it to Done", await leaves(operator.locator("#c-doing-table tbody tr", { hasText: "Write the report" })));
    await screenshot(operator, "apps-team-hub-board-operator");
    await operator.goto(`${service.base}/apps/team-hub`);
    await shownPage(operator, "overview");
    await operator.locator("#by-status-chart path").first().waitFor({ timeout: 15_000 });
    check("the overview counts the task and charts it by status", (await operator.locator("#c-count-done .app-stat-value").textContent()) === "1" && (await operator.locator("#by-status-chart").textContent()).includes("done: 1"));
    await operator.goto(`${service.base}/apps/team-hub/tasks`);
    await shownPage(operator, "tasks");

    await operator.click("#view-switch-1");
    await operator.locator("#c-list").waitFor({ timeout: 10_000 });
    check("the button group switches to the list through the page parameter", new URL(operator.url()).searchParams.get("view") === "list" && (await operator.locator("#c-board").count()) === 0);
    await operator.reload();
    await operator.locator("#c-list tbody tr", { hasText: "Write the report" }).waitFor({ timeout: 15_000 });
    check("a reload keeps the page and its parameter", (await operator.locator("#c-board").count()) === 0 && operator.url().includes("/apps/team-hub/tasks?view=list"));
    await operator.locator("#c-list tbody tr", { hasText: "Write the report" }).getByRole("button", { name: "Open" }).click();
    await shownPage(operator, "task");
    await operator.locator("#task-detail-detail").waitFor({ timeout: 15_000 });
    check("a row opens the task's detail page", (await operator.locator("#task-detail-detail").textContent()).includes("Write the report"));
    check("an operator is offered Mark done but not Delete", (await operator.locator("#task-detail-detail button", { hasText: "Mark done" }).count()) === 1 && (await operator.locator("#task-detail-detail button", { hasText: "Delete" }).count()) === 0);
    const taskAddress = operator.url();
    await operator.reload();
    await operator.locator("#task-detail-detail").waitFor({ timeout: 15_000 });
    check("the detail page survives a reload", operator.url() === taskAddress);

    await viewer.goto(`${service.base}/apps/team-hub/tasks?view=board`);
    await viewer.locator("#c-done-table tbody tr", { hasText: "Write the report" }).waitFor({ timeout: 15_000 });
    check("a viewer sees the board without Start or Done", (await viewer.locator("#c-board button", { hasText: /^(Start|Done)$/ }).count()) === 0);
    check("and no New task in the navigation", !(await viewer.locator("#app-nav").textContent()).includes("New task"));

    const admin = pages.admin;
    await admin.goto(taskAddress);
    await admin.locator("#task-detail-detail button", { hasText: "Delete" }).click();
    await admin.locator("#confirm-dialog").waitFor({ timeout: 10_000 });
    check("delete asks first and sends nothing yet", admin.actions === 0);
    await admin.click("#confirm-dialog-ok");
    await toast(admin, "Task deleted.");
    const left = await service.api("POST", "/api/apps/team-hub/data/tasks", {});
    check("the task is gone", left.json.total === 0, left.text);

    // Quote desk: the form runs the flow and shows its answer.
    await operator.goto(`${service.base}/apps/quote-desk`);
    await shownPage(operator, "home");
    check("the last quote is hidden before any quote", (await operator.locator("#c-answer").count()) === 0);
    await operator.selectOption("#form-sku", "SKU-100");
    await operator.fill("#form-qty", "25");
    await operator.click("#form-submit");
    await toast(operator, "25 x SKU-100: IDR 2,850,000");
    await operator.locator("#c-answer").waitFor({ timeout: 10_000 });
    const answer = await operator.locator("#c-answer").textContent();
    check("Last quote: shows the answer", answer.includes("Last quote:") && answer.includes("25 x SKU-100: IDR 2,850,000"), answer);
    check("the answer is kept in the address", new URL(operator.url()).searchParams.get("total") === "2850000", operator.url());
    const sent = operator.actions;
    await operator.fill("#form-qty", "0");
    await operator.click("#form-submit");
    await operator.locator("#form-qty-problem").waitFor({ timeout: 10_000 });
    check("qty 0 is refused by the form before anything is sent", operator.actions === sent, (await operator.locator("#form-qty-problem").textContent()) ?? "");
    await screenshot(operator, "apps-quote-desk-operator");
    await viewer.goto(`${service.base}/apps/quote-desk`);
    await shownPage(viewer, "home");
    await viewer.locator("#c-intro").waitFor({ timeout: 10_000 });
    check("a viewer is not offered the quote form", (await viewer.locator("#form-form").count()) === 0);

    // The checks app: addresses from records, markdown with HTML, paging,
    // a condition, refused input and a missing flow.
    for (let n = 1; n <= 12; n++) {
      const added = await service.api("POST", "/api/apps/e2e-checks/actions/add_link", { input: { title: `Link ${String(n).padStart(2, "0")}`, url: `/apps/e2e-checks?n=${n}`, n } });
      if (added.status !== 200) throw new Error(`could not add a link: ${added.text}`);
    }
    await service.api("POST", "/api/apps/e2e-checks/actions/add_link", { input: { title: "Bad link", url: "javascript:alert(1)" } });
    await operator.goto(`${service.base}/apps/e2e-checks`);
    await shownPage(operator, "home");
    await operator.locator("#c-bad-table tbody tr").waitFor({ timeout: 15_000 });
    const visit = operator.locator("#c-bad-table .app-refused-link");
    check("a record's javascript: address renders as text", (await visit.count()) === 1 && (await operator.locator('a[href^="javascript"]').count()) === 0);
    const before = operator.url();
    await visit.click();
    check("and clicking it goes nowhere", operator.url() === before);
    const nav = await operator.locator("#app-nav").textContent();
    check("a navigation item reads `now` like the page does", nav.includes("Now ") && !nav.includes("unset"), nav);
    const note = await operator.locator("#note-text").textContent();
    check("markdown holding <script> shows it as text", note.includes("<script>window.__pwned = 1</script>") && (await operator.locator("#note-text script").count()) === 0);
    check("the script never ran", (await operator.evaluate(() => window.__pwned)) === undefined);
    check("a markdown link to javascript: is text, a link inside the app is a link", (await operator.locator("#note-text .app-refused-link").textContent()) === "bad" && (await operator.locator('#note-text a[href="/apps/e2e-checks"]').count()) === 1);

    await operator.locator("#link-table-page").waitFor({ timeout: 10_000 });
    check("the table pages by its page size", (await operator.locator("#link-table-page").textContent()).includes("Page 1 of 3") && (await operator.locator("#c-link-table tbody tr").count()) === 5);
    const first = await operator.locator("#c-link-table tbody").textContent();
    await operator.click("#link-table-next");
    await operator.locator("#link-table-page", { hasText: "Page 2 of 3" }).waitFor({ timeout: 10_000 });
    // The page label moves before the next page's rows arrive: wait for the rows themselves.
    const turned = await operator
      .waitForFunction((text) => document.querySelector("#c-link-table tbody")?.textContent !== text, first, { timeout: 10_000 })
      .then(() => true, () => false);
    check("the next page shows other rows", turned && (await operator.locator("#c-link-table tbody tr").count()) === 5);

    check("a condition hides its component", (await operator.locator("#c-secret").count()) === 0);
    await operator.goto(`${service.base}/apps/e2e-checks?show=yes&img=${encodeURIComponent("javascript:alert(1)")}`);
    await operator.locator("#c-secret").waitFor({ timeout: 10_000 });
    check("and shows it once the parameter matches", true);
    check("a refused image address is not loaded", (await operator.locator("#bad-image-img").evaluate((e) => e.tagName)) === "SPAN");

    await operator.click("#bad-add-button");
    await operator.locator("#c-bad-add .app-problem").waitFor({ timeout: 15_000 });
    const refused = await operator.locator("#c-bad-add .app-problem").textContent();
    check("refused input is told with its findings", refused.includes("The input was refused") && (await operator.locator("#c-bad-add .app-problem li").count()) >= 1, refused);
    await operator.locator("#flowless-error").waitFor({ timeout: 20_000 });
    const missing = await operator.locator("#flowless-error").textContent();
    check("a source whose flow is not deployed tells what to do", missing.includes("no flow is deployed for `app:e2e-checks/missing`"), missing);

    // An approvals component honours its references' `when` and `confirm`.
    for (const [title, status] of [["Open one", "open"], ["Held one", "held"]]) {
      const added = await service.api("POST", "/api/apps/e2e-checks/actions/add_request", { input: { title, status } });
      if (added.status !== 200) throw new Error(`could not add a request: ${added.text}`);
    }
    await operator.reload();
    await operator.locator("#decisions-item1").waitFor({ timeout: 15_000 });
    const item = (title) => operator.locator("#c-decisions li", { hasText: title });
    check("Approve shows where its `when` holds and nowhere else", (await item("Open one").locator("button", { hasText: "Approve" }).count()) === 1 && (await item("Held one").locator("button", { hasText: "Approve" }).count()) === 0);
    const before_reject = operator.actions;
    await item("Held one").locator("button", { hasText: "Reject" }).click();
    await operator.locator("#confirm-dialog", { hasText: "Reject Held one?" }).waitFor({ timeout: 10_000 });
    check("Reject asks its question first and sends nothing yet", operator.actions === before_reject);
    await operator.click("#confirm-dialog-cancel");
    check("cancelled, nothing is sent", operator.actions === before_reject && (await operator.locator("#confirm-dialog").count()) === 0);
    await item("Held one").locator("button", { hasText: "Reject" }).click();
    await operator.click("#confirm-dialog-ok");
    await toast(operator, "Decided.");
    check("confirmed, the decision is sent once", operator.actions === before_reject + 1);
    await screenshot(operator, "apps-checks-operator");

    await admin.goto(`${service.base}/apps/team-hub?draft=true`);
    await admin.locator("#app-surface .badge", { hasText: "Draft" }).waitFor({ timeout: 10_000 });
    check("an admin may open the draft", true);
    await viewer.goto(`${service.base}/apps/team-hub?draft=true`);
    await viewer.locator(".app-missing .error").waitFor({ timeout: 10_000 });
    check("a viewer may not", (await viewer.locator(".app-missing .error").textContent()).includes("editor"));

    check("no browser dialog ever opened", dialogs.length === 0, dialogs.join("; "));
  },
  { flow },
);
