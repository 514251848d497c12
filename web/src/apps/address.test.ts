import { describe, expect, it } from "vitest";
import { findPage, pageAddress, pageAt, pageParams, readAddress, type AppPage } from "./address";

const pages: AppPage[] = [
  { id: "overview", path: "/" },
  { id: "tasks", path: "/tasks", params: { view: { type: "string", default: "board" } } },
  { id: "task", path: "/task", hidden: true, params: { id: { type: "string" } } },
  { id: "about", path: "/about" },
];

describe("app addresses", () => {
  it("reads the slug, the page path, the draft flag and the parameters", () => {
    const a = readAddress("/apps/team-hub/tasks/", "?view=list&draft=true")!;
    expect([a.slug, a.pagePath, a.draft, a.query.toString()]).toEqual(["team-hub", "/tasks", true, "view=list"]);
    expect(readAddress("/apps/team-hub", "")!.pagePath).toBe("/");
    expect(readAddress("/flows", "")).toBeNull();
  });

  it.each([
    ["/", "home", "overview"],
    ["/tasks", null, "tasks"],
    ["/task", null, "task"],
    ["/nowhere", "about", "about"],
    ["/nowhere", "home", "overview"],
    ["/", "about", "about"],
    ["/overview", "about", "overview"],
  ])("the page at %s with home %s is %s", (path, home, id) => {
    expect(pageAt(pages, path, home === "home" ? null : home)?.id).toBe(id);
  });

  it("finds a target by id, path or / and id", () => {
    expect(["tasks", "/tasks", "/task"].map((t) => findPage(pages, t)?.id)).toEqual(["tasks", "tasks", "task"]);
  });

  it("lays the address over the page's defaults", () => {
    expect(pageParams(pages[1], new URLSearchParams())).toEqual({ view: "board" });
    expect(pageParams(pages[1], new URLSearchParams("view=list&x=1"))).toEqual({ view: "list", x: "1" });
  });

  it.each([
    ["tasks", { view: "list" }, false, "/apps/team-hub/tasks?view=list"],
    ["overview", {}, false, "/apps/team-hub/overview"],
    ["task", { id: "a b" }, true, "/apps/team-hub/task?id=a+b&draft=true"],
    ["tasks?view=board", { x: "" }, false, "/apps/team-hub/tasks?view=board"],
    ["home?answer=old", { answer: "new" }, false, null],
  ])("the address of %s with %j", (target, params, draft, expected) => {
    expect(pageAddress("team-hub", pages, target, params, draft)).toBe(expected);
  });
});
