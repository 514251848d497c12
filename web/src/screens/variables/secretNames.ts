// Variables whose names say they hold a credential: the screen never shows
// their values, only that one is set.
const SECRET_WORDS = /(secret|passw(or)?d|pwd|token|api[_.-]?key|private[_.-]?key|credential)/i;

export function looksSecret(name: string): boolean {
  return SECRET_WORDS.test(name);
}
