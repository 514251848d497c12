import { describe, expect, it } from "vitest";
import { allowedImage, allowedLink, isOtherOrigin } from "./links";

describe("filled addresses", () => {
  it.each([
    ["/orders", true],
    ["//evil.example/x", false],
    // Browsers make these "//evil.example": another host.
    ["/\\evil.example/x", false],
    ["/\t/evil.example/x", false],
    ["/\n/evil.example/x", false],
    ["/a\\b", true],
    ["javascript:alert(1)", false],
    ["JavaScript:alert(1)", false],
    [" javascript:alert(1)", false],
    ["HTTPS://x", false],
    ["https://example.com", true],
    ["http://example.com", true],
    ["mailto:a@b.c", true],
    ["tel:+62123", true],
    ["data:text/html,<script>", false],
    ["${row.url}", false],
    ["", false],
  ])("link %s is %s", (href, expected) => expect(allowedLink(href)).toBe(expected));

  it.each([
    ["https://example.com/a.png", true],
    ["/logo.svg", true],
    ["//cdn.example/a.png", false],
    ["/\\cdn.example/a.png", false],
    ["/\t/cdn.example/a.png", false],
    ["data:image/png;base64,AAAA", true],
    ["data:image/svg+xml;utf8,<svg/>", true],
    ["data:image/gif;base64,AAAA", false],
    ["data:text/html,<b>", false],
    ["ftp://x/a.png", false],
    ["javascript:alert(1)", false],
    ["", false],
    ["data:image/png;base64," + "A".repeat(70_000), false],
  ])("image %s is %s", (src, expected) => expect(allowedImage(src)).toBe(expected));

  it("tells another origin from this one", () => {
    expect(isOtherOrigin("https://www.markdownguide.org/x", "http://127.0.0.1:3000")).toBe(true);
    expect(isOtherOrigin("http://127.0.0.1:3000/apps/x", "http://127.0.0.1:3000")).toBe(false);
    expect(isOtherOrigin("/apps/x", "http://127.0.0.1:3000")).toBe(false);
  });
});
