// A link whose address was filled at run time: an app page, or an address
// that passes the link test. A refused address renders as plain text and
// never navigates; another origin gets no handle on this window.
import type { MouseEvent, ReactNode } from "react";
import { navigate } from "../app/router";
import { allowedLink, isOtherOrigin } from "./links";

export function SafeLink({ href, children, className, id }: { href: string; children: ReactNode; className?: string; id?: string }) {
  if (!allowedLink(href)) {
    return (
      <span className={`app-refused-link ${className ?? ""}`} id={id} title="This address is not allowed as a link">
        {children}
      </span>
    );
  }
  if (isOtherOrigin(href)) {
    return (
      <a href={href} className={className} id={id} target="_blank" rel="noopener noreferrer">
        {children}
      </a>
    );
  }
  return (
    <a href={href} className={className} id={id}>
      {children}
    </a>
  );
}

// A link to a page of the running app, moved to without a reload.
export function PageLink({ to, children, className, id }: { to: string; children: ReactNode; className?: string; id?: string }) {
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) return;
    event.preventDefault();
    navigate(to);
  };
  return (
    <a href={to} onClick={onClick} className={className} id={id}>
      {children}
    </a>
  );
}
