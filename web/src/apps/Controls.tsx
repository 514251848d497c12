// Buttons, button groups, links and images. A button runs an action, opens
// a page or follows an address; every filled address passes the link or
// image test first.
import { useState } from "react";
import { navigate } from "../app/router";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { evalValue, fillText, shown, type Context } from "./evaluate";
import { allowedImage } from "./links";
import { pageAddress } from "./address";
import { PageLink, SafeLink } from "./SafeLink";
import { Problem, useRunAction } from "./actions";
import { useRuntime, useTemplateContext, type Def } from "./runtime";

// The address a page target opens, with its parameters filled in.
export function usePageTarget() {
  const { reply } = useRuntime();
  return (page: string, params: unknown, ctx: Context) =>
    pageAddress(reply.app.slug, reply.app.pages, fillText(page, ctx), (evalValue(params ?? {}, ctx) ?? {}) as Def, reply.draft);
}

const VARIANT_CLASS: Record<string, string> = { secondary: "secondary", danger: "danger", ghost: "ghost", primary: "primary" };

export function ActionButton({ def, ctx, id }: { def: Def; ctx: Context; id?: string }) {
  const target = usePageTarget();
  const { busy, problem, run } = useRunAction();
  const [asking, setAsking] = useState(false);
  const label = fillText(def.label as string | undefined, ctx) || String(def.action ?? def.page ?? "Open");
  const tone = (def.variant as string) ?? (def.tone === "danger" ? "danger" : def.tone === "primary" ? "primary" : "");
  if (typeof def.when === "string" && !shown(def.when, ctx)) return null;
  if (typeof def.href === "string") {
    return (
      <SafeLink href={fillText(def.href, ctx)} className={`app-button-link ${VARIANT_CLASS[tone] ?? ""}`} id={id}>
        {label}
      </SafeLink>
    );
  }
  if (typeof def.page === "string") {
    const to = target(def.page, def.params, ctx);
    if (to === null) return null;
    return (
      <button type="button" id={id} className={VARIANT_CLASS[tone]} onClick={() => navigate(to)}>
        {label}
      </button>
    );
  }
  if (typeof def.action !== "string") return null;
  const go = () => void run(def.action as string, evalValue(def.input ?? {}, ctx), def.on_success, ctx);
  const question = typeof def.confirm === "string" ? fillText(def.confirm, ctx) : "";
  return (
    <span className="action">
      <button type="button" id={id} className={VARIANT_CLASS[tone]} disabled={busy} onClick={() => (question ? setAsking(true) : go())}>
        {label}
      </button>
      {asking && (
        <ConfirmDialog
          title={label}
          confirmLabel={label}
          danger={tone === "danger"}
          onConfirm={() => {
            setAsking(false);
            go();
          }}
          onCancel={() => setAsking(false)}
        >
          {question}
        </ConfirmDialog>
      )}
      <Problem problem={problem} />
    </span>
  );
}

export function ButtonRow({ buttons, ctx, idPrefix, align }: { buttons: unknown; ctx: Context; idPrefix: string; align?: string }) {
  if (!Array.isArray(buttons)) return null;
  return (
    <div className={`app-buttons align-${align ?? "start"}`}>
      {(buttons as Def[]).map((b, i) =>
        b && typeof b === "object" && shown(b.visible_when, ctx) ? <ActionButton key={i} def={b} ctx={ctx} id={`${idPrefix}-${i}`} /> : null,
      )}
    </div>
  );
}

export function ButtonComponent({ c }: { c: Def }) {
  const ctx = useTemplateContext();
  return c.button && typeof c.button === "object" ? <ActionButton def={c.button as Def} ctx={ctx} id={`${c.id}-button`} /> : null;
}

export function ButtonGroupComponent({ c }: { c: Def }) {
  const ctx = useTemplateContext();
  return <ButtonRow buttons={c.buttons} ctx={ctx} idPrefix={String(c.id)} align={c.align as string} />;
}

export function LinkComponent({ c }: { c: Def }) {
  const ctx = useTemplateContext();
  const target = usePageTarget();
  const label = fillText(c.label as string, ctx);
  const body =
    c.variant === "card" ? (
      <>
        <strong>{label}</strong>
        {c.description !== undefined && <span className="muted">{fillText(c.description as string, ctx)}</span>}
      </>
    ) : (
      label
    );
  const className = c.variant === "card" ? "app-link-card" : "app-link";
  if (typeof c.page === "string") {
    const to = target(c.page, c.params, ctx);
    return to === null ? <span className={className}>{body}</span> : <PageLink to={to} className={className} id={`${c.id}-link`}>{body}</PageLink>;
  }
  return (
    <SafeLink href={fillText(c.href as string, ctx)} className={className} id={`${c.id}-link`}>
      {body}
    </SafeLink>
  );
}

export function ImageComponent({ c }: { c: Def }) {
  const ctx = useTemplateContext();
  const target = usePageTarget();
  const src = fillText(c.src as string, ctx);
  const alt = fillText(c.alt as string | undefined, ctx);
  const style = { height: typeof c.height === "number" ? c.height : undefined, objectFit: (c.fit as "cover" | "contain") ?? "contain" };
  const picture = allowedImage(src) ? (
    <img src={src} alt={alt} style={style} className="app-image" id={`${c.id}-img`} />
  ) : (
    <span className="app-refused-image muted" id={`${c.id}-img`}>
      {alt || "Image not shown: its address is not allowed."}
    </span>
  );
  if (typeof c.page === "string") {
    const to = target(c.page, c.params, ctx);
    if (to !== null) return <PageLink to={to}>{picture}</PageLink>;
  }
  if (typeof c.href === "string") return <SafeLink href={fillText(c.href, ctx)}>{picture}</SafeLink>;
  return picture;
}
