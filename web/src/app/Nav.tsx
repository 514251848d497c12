// The navigation bar: the screens of the first hour as plain links, the
// rest in a few menus, so that the bar stays on one line on a laptop.
import { useEffect, useRef, useState } from "react";
import { Link } from "./router";
import { NAV_GROUPS, SCREENS, type NavGroup, type Screen } from "./routes";

export function Nav({ current }: { current: Screen }) {
  const [open, setOpen] = useState<NavGroup | null>(null);
  const bar = useRef<HTMLElement>(null);
  // A click anywhere else closes an open menu; so does moving to a screen.
  useEffect(() => {
    if (!open) return;
    const close = (e: MouseEvent) => {
      if (bar.current && !bar.current.contains(e.target as Node)) setOpen(null);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [open]);
  useEffect(() => setOpen(null), [current]);

  const link = (s: Screen) => (
    <Link key={s.path} to={s.path} className={s === current ? "current" : ""} onClick={() => setOpen(null)}>
      {s.title}
    </Link>
  );
  return (
    <nav ref={bar} id="nav">
      {SCREENS.filter((s) => !s.group).map(link)}
      {NAV_GROUPS.map((g) => {
        const screens = SCREENS.filter((s) => s.group === g);
        const here = current.group === g;
        return (
          <div key={g} className={`nav-group${here ? " current" : ""}`}>
            <button
              type="button"
              id={`nav-${g.toLowerCase()}`}
              aria-expanded={open === g}
              onClick={() => setOpen(open === g ? null : g)}
            >
              {here ? `${g}: ${current.title}` : g} ▾
            </button>
            {open === g && <div className="nav-menu" role="menu">{screens.map(link)}</div>}
          </div>
        );
      })}
    </nav>
  );
}
