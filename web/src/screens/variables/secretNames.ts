// Variables whose names say they hold a credential: the screen never shows
// their values, only that one is set. Every name the service masks in its
// own replies counts (any of these words, "key" alone or a "_key" ending),
// and a few more spellings besides.
const SECRET_WORDS =
  /(secret|passw(or)?d|pwd|token|api[_.-]?key|private|credential|authorization|cookie)/i;
const KEY_NAME = /(^|_)key$/i;

export function looksSecret(name: string): boolean {
  return SECRET_WORDS.test(name) || KEY_NAME.test(name);
}
