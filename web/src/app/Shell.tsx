// The frame around every screen: the service's name, the navigation, who is
// signed in and the way out, the environment banner, then the screen.
import { Suspense } from "react";
import { useLocation } from "./router";
import { screenFor } from "./routes";
import { Nav } from "./Nav";
import { useSession } from "./session";
import { EnvironmentBanner } from "./EnvironmentBanner";
import { Contained } from "../ui/Contained";
import { Loading } from "../ui/States";
import { useApi } from "../ui/useApi";
import type { StatusReply } from "../api/types";

export function Shell({ signOutError }: { signOutError: string }) {
  const { path } = useLocation();
  const { me, signOut } = useSession();
  const screen = screenFor(path);
  const status = useApi<StatusReply>("/api/status", 15_000);
  const name = status.data?.name ?? "kelm-loom";
  document.title = `${screen.title} · ${name}`;
  const View = screen.view;
  return (
    <>
      <header className="bar">
        <strong id="service-name">{name}</strong>
        <Nav current={screen} />
        <span id="whoami">{me ? `${me.name} · ${me.role}${me.mfa ? " · MFA" : ""}` : ""}</span>
        <button id="signout" type="button" onClick={signOut}>
          Sign out
        </button>
      </header>
      <EnvironmentBanner />
      <p className="error" id="poll-error" role="alert">
        {signOutError}
      </p>
      <main id="view">
        {/* Keyed by the screen, so that moving to another one starts afresh. */}
        <Contained key={screen.path} what="This screen" reload>
          <Suspense fallback={<Loading what="the screen" />}>
            <View />
          </Suspense>
        </Contained>
      </main>
    </>
  );
}
