// Which filled-in addresses may become links and images. The server checks
// the saved definition, but a ${...} template there is filled at run time
// from records, so every filled address is tested again here.

const LINK_PREFIXES = ["https://", "http://", "mailto:", "tel:"];
const IMAGE_PREFIXES = ["https://", "http://", "data:image/png", "data:image/svg+xml", "data:image/jpeg", "data:image/webp"];
const MAX_IMAGE_BYTES = 65_536;

// A path on this host. Browsers read a backslash as a slash and drop tabs
// and line breaks anywhere in an address, so a slash and a backslash, or a
// slash, a tab and a slash, would open another host as "//evil.example" does.
const rootPath = (text: string) =>
  text.startsWith("/") && !text.startsWith("//") && !text.startsWith("/\\") && !/[\t\r\n]/.test(text);

// A filled href: the saved-definition rule without its template clause,
// since whatever is left after filling is the address itself.
export function allowedLink(href: string): boolean {
  return LINK_PREFIXES.some((p) => href.startsWith(p)) || rootPath(href);
}

export function allowedImage(src: string): boolean {
  if (src === "" || new TextEncoder().encode(src).length > MAX_IMAGE_BYTES) return false;
  return IMAGE_PREFIXES.some((p) => src.startsWith(p)) || rootPath(src);
}

// Links to another origin open without handing it this window.
export function isOtherOrigin(href: string, origin: string = location.origin): boolean {
  if (!href.startsWith("http://") && !href.startsWith("https://")) return false;
  try {
    return new URL(href).origin !== origin;
  } catch {
    return true;
  }
}
