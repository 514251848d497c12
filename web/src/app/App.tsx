// Signs the user in (single sign-on or an API token), then shows the shell.
// Any call the service answers 401 brings the sign-in screen back.
import { lazy, Suspense, useCallback, useEffect, useMemo, useState } from "react";
import { api, ApiError, setCsrf, setUnauthorizedHandler, storedToken, storeToken } from "../api/client";
import type { MeReply } from "../api/types";
import { SessionContext } from "./session";
import { SignIn } from "./SignIn";
import { Shell } from "./Shell";
import { describeError } from "../ui/errors";
import { Loading } from "../ui/States";
import { Contained } from "../ui/Contained";
import { useLocation } from "./router";

// The whole /apps/ address space belongs to the app runtime: a published
// app draws its own frame instead of the dashboard's.
const AppSurface = lazy(() => import("../apps/AppSurface"));

function Surface({ signOutError }: { signOutError: string }) {
  const { path } = useLocation();
  if (!path.startsWith("/apps/")) return <Shell signOutError={signOutError} />;
  return (
    <Contained what="This app" reload>
      <Suspense fallback={<Loading what="the app" />}>
        <AppSurface />
      </Suspense>
    </Contained>
  );
}

type State = { phase: "starting" } | { phase: "signin"; message: string } | { phase: "in"; me: MeReply | null };

// The single sign-on callback sends the browser back with `auth_error` when
// the sign-in was refused; show it once and drop it from the address.
function takeAuthError(): string | null {
  const params = new URLSearchParams(location.search);
  const message = params.get("auth_error");
  if (message === null) return null;
  params.delete("auth_error");
  const query = params.toString();
  history.replaceState(null, "", `${location.pathname}${query ? `?${query}` : ""}${location.hash}`);
  return message;
}

const whoAmI = (token: string | null) => api.get<MeReply>("/api/auth/me", { token }).catch(() => null);

export function App() {
  const [state, setState] = useState<State>({ phase: "starting" });
  const [signOutError, setSignOutError] = useState("");

  const showSignIn = useCallback((message = "") => {
    setCsrf(null);
    setState({ phase: "signin", message });
  }, []);

  useEffect(() => {
    setUnauthorizedHandler(() => {
      const hadToken = storedToken() !== null;
      storeToken(null);
      showSignIn(hadToken ? "Your token is no longer accepted." : "Your session has ended; sign in again.");
    });
    return () => setUnauthorizedHandler(null);
  }, [showSignIn]);

  useEffect(() => {
    const start = async () => {
      const authError = takeAuthError();
      if (authError !== null) return showSignIn(authError);
      const token = storedToken();
      if (token) return setState({ phase: "in", me: await whoAmI(token) });
      // A browser session lives in an HttpOnly cookie: only the service can
      // tell whether there is one, and it hands out the session's CSRF value.
      const me = await whoAmI(null);
      if (me?.csrf) {
        setCsrf(me.csrf);
        return setState({ phase: "in", me });
      }
      showSignIn();
    };
    void start();
  }, [showSignIn]);

  const signInWithToken = async (token: string) => {
    await api.get("/api/status", { token });
    storeToken(token);
    setState({ phase: "in", me: await whoAmI(token) });
  };

  const signOut = useCallback(async () => {
    setSignOutError("");
    if (storedToken()) {
      storeToken(null);
      return showSignIn();
    }
    try {
      await api.post("/api/auth/logout", null);
    } catch (err) {
      // A session that has already ended is as good as signed out.
      if (!(err instanceof ApiError && err.status === 401)) {
        setSignOutError(describeError(err, "sign out"));
        return;
      }
    }
    showSignIn("You are signed out.");
  }, [showSignIn]);

  const me = state.phase === "in" ? state.me : null;
  const session = useMemo(() => ({ me, signOut: () => void signOut() }), [me, signOut]);

  if (state.phase === "starting") return null;
  if (state.phase === "signin") return <SignIn message={state.message} onToken={signInWithToken} />;
  return (
    <SessionContext.Provider value={session}>
      <Surface signOutError={signOutError} />
    </SessionContext.Provider>
  );
}
