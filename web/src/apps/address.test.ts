import { describe, expect, it } from "vitest";
import { findPage, pageAddress, pageAt, pageParams, readAddress, type AppPage } from "./address";

const pages: AppPage[] = [
  { id: "overview", path: "/" },
  { id: "tasks", path: "/tasks", params: { view: { type: "string", default: "board" } } },
  { id: "task", path: "/task", hidden: true, params: { id: { type: "string" } } },
  { id: "about", path: "/about" },
];

describe("app addresses", () => {
  it.each([
    ["/apps/team-hub/tasks/", "?view=list&draft=true", ["team-hub", "/tasks", true, "view=list"]],
    ["/apps/team-hub", "", ["team-hub", "/", false, ""]],
    ["/apps/team%20hub", "", ["team hub", "/", false, ""]],
    ["/flows", "", null],
    ["/apps/%E0", "", null],
    ["/apps/%zz/tasks", "", null],
  ])("reads %s%s as slug, page path, draft flag and parameters %j", (path, search, expected) => {
    const a = readAddress(path, search);
    expect(a && [a.slug, a.pagePath, a.draft, a.query.toString()]).toEqual(expected);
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
