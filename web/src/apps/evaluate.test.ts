import { describe, expect, it } from "vitest";
import cases from "./template_cases.json";
import { conditionFault, evalText, minuteNow, shown, truthy } from "./evaluate";

describe("templates", () => {
  it.each(cases.cases.filter((c) => c.side !== "server"))("$text with $context gives $expected", ({ text, context, expected }) => {
    expect(evalText(text, context)).toEqual(expected);
  });
});

describe("conditions", () => {
  const context = { params: { view: "list", id: "", flag: null as unknown }, user: { role: "admin" } };
  const withFlag = (flag: unknown) => ({ params: { flag } });
  it.each([
    ["${params.view} == list", context, true],
    ["${params.view} == 'list'", context, true],
    ['${params.view} == "list"', context, true],
    ["${params.view} == List", context, false],
    ["${params.view} == ' list'", context, false],
    ["!${params.view}", context, false],
    ["!${params.id}", context, true],
    ["!!${params.view}", context, false],
    ["${params.view} != board", context, true],
    ["${user.role} == admin || ${params.view} != list", context, true],
    ["${user.role} == viewer || ${params.view} == board", context, false],
    ["${user.role} == admin && ${params.view} == board", context, false],
    ["${params.view} == board || ${user.role} == admin && ${params.view} == list", context, true],
    ["${params.missing} == ", context, false],
    ["${params.missing} == ''", context, true],
    ["a && && b", context, false],
    ["== admin", context, false],
    ["a == b == c", context, false],
    ["!", context, false],
    ["a ||", context, false],
    ["!= x", context, false],
    ["", context, true],
    ["   ", context, true],
    ["${params.flag}", withFlag("No"), false],
    ["${params.flag}", withFlag(" off "), false],
    ["${params.flag}", withFlag("0"), false],
    ["${params.flag}", withFlag([]), false],
    ["${params.flag}", {}, false],
    ["${params.flag}", withFlag("yes"), true],
    ["${params.flag}", withFlag(1), true],
    ["${params.flag}", withFlag([0]), true],
    ["${params.flag}", withFlag({}), true],
    ["${params.name} == Müller", { params: { name: "Müller" } }, true],
  ])("%s is %s", (condition, ctx, expected) => {
    expect(shown(condition, ctx as Record<string, unknown>)).toBe(expected);
  });

  it("names the first fault of a malformed condition and none of a good one", () => {
    expect(conditionFault("a && && b")).toBe("condition has an empty part (check `&&`, `||` and `!`)");
    expect(conditionFault("${x} ==")).toBe("`==` needs one value on each side, e.g. `${params.view} == sales`");
    expect(conditionFault("a == b != c")).toBe("`==` needs one value on each side, e.g. `${params.view} == sales`");
    expect(conditionFault("${user.role} == admin || ${params.view} != list")).toBeNull();
  });
});

describe("truthiness and the minute", () => {
  it.each([
    [null, false], [false, false], [0, false], ["", false], [[], false],
    ["FALSE", false], [" null ", false], ["undefined", false], ["Off", false],
    ["off duty", true], [true, true], [-1, true], ["x", true], [{}, true],
  ])("%j is %s", (value, expected) => expect(truthy(value)).toBe(expected));

  it("rounds now down to the minute in UTC with milliseconds", () => {
    expect(minuteNow(new Date("2026-10-30T08:12:44.120Z"))).toBe("2026-10-30T08:12:00.000Z");
  });
});
