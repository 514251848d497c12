// A throw-away OpenID Connect provider for the sign-in tests, built on the
// npm package oidc-provider: one confidential test client, fixed test users
// picked by name on a plain HTML form (no passwords), consent granted
// without asking, refresh tokens always issued and short-lived access tokens
// so that a relying party has to refresh. Signing keys are made at start.
//
//   node provider.mjs DIR    listens on 127.0.0.1 and writes DIR/issuer once ready
//
// Environment (all optional except the redirect URI):
//   OIDC_PEER_REDIRECT_URI   the client's redirect URI(s), separated by spaces
//   OIDC_PEER_PORT           port to listen on (default: a free one)
//   OIDC_PEER_CLIENT_ID      default kelm-test
//   OIDC_PEER_CLIENT_SECRET  default kelm-test-secret
//   OIDC_PEER_ACCESS_TTL     access-token lifetime in seconds (default 5)
//   OIDC_PEER_ID_TOKEN_ALG   RS256 or ES256 (default RS256); the key set
//                            always publishes both keys
import http from "node:http";
import { generateKeyPairSync, randomBytes } from "node:crypto";
import { writeFileSync, renameSync } from "node:fs";
import { join } from "node:path";
import Provider from "oidc-provider";

const dir = process.argv[2];
if (!dir) {
  console.error("usage: node provider.mjs DIR");
  process.exit(2);
}
const env = process.env;
const redirectUris = (env.OIDC_PEER_REDIRECT_URI ?? "").split(/\s+/).filter(Boolean);
if (redirectUris.length === 0) {
  console.error("provider.mjs: OIDC_PEER_REDIRECT_URI is not set");
  process.exit(2);
}
const clientId = env.OIDC_PEER_CLIENT_ID || "kelm-test";
const clientSecret = env.OIDC_PEER_CLIENT_SECRET || "kelm-test-secret";
const accessTtl = Number.parseInt(env.OIDC_PEER_ACCESS_TTL || "5", 10);
const idTokenAlg = env.OIDC_PEER_ID_TOKEN_ALG || "RS256";
if (!Number.isInteger(accessTtl) || accessTtl < 1) {
  console.error("provider.mjs: OIDC_PEER_ACCESS_TTL must be a whole number of seconds");
  process.exit(2);
}
if (!["RS256", "ES256"].includes(idTokenAlg)) {
  console.error("provider.mjs: OIDC_PEER_ID_TOKEN_ALG must be RS256 or ES256");
  process.exit(2);
}

// The test users. `roles` is the role claim the relying party maps; `amr`
// is what the sign-in reports as authentication methods.
const USERS = {
  "admin-mfa": { name: "Ada Admin", email: "ada@example.test", roles: ["kelm-admin"], amr: ["pwd", "mfa"] },
  admin: { name: "Alan Admin", email: "alan@example.test", roles: ["kelm-admin"], amr: ["pwd"] },
  editor: { name: "Edith Editor", email: "edith@example.test", roles: ["kelm-editor"], amr: ["pwd"] },
  viewer: { name: "Victor Viewer", email: "victor@example.test", roles: ["kelm-viewer", "unrelated-group"], amr: ["pwd"] },
  norole: { name: "Nora Nobody", email: "nora@example.test", amr: ["pwd"] },
};

function signingKeys() {
  const rsa = generateKeyPairSync("rsa", { modulusLength: 2048 }).privateKey.export({ format: "jwk" });
  const ec = generateKeyPairSync("ec", { namedCurve: "P-256" }).privateKey.export({ format: "jwk" });
  return [
    { ...rsa, kid: `rs256-${randomBytes(4).toString("hex")}`, alg: "RS256", use: "sig" },
    { ...ec, kid: `es256-${randomBytes(4).toString("hex")}`, alg: "ES256", use: "sig" },
  ];
}

async function findAccount(ctx, sub) {
  const user = USERS[sub];
  if (!user) return undefined;
  return {
    accountId: sub,
    async claims() {
      const claims = { sub, name: user.name, preferred_username: sub, email: user.email, email_verified: true };
      if (user.roles) claims.roles = user.roles;
      return claims;
    },
  };
}

// Consent is granted on the spot for whatever the client asked.
async function loadExistingGrant(ctx) {
  const { oidc } = ctx;
  const grantId = oidc.result?.consent?.grantId || oidc.session.grantIdFor(oidc.client.clientId);
  if (grantId) {
    const existing = await oidc.provider.Grant.find(grantId);
    if (existing && existing.accountId === oidc.session.accountId) return existing;
  }
  const grant = new oidc.provider.Grant({ clientId: oidc.client.clientId, accountId: oidc.session.accountId });
  grant.addOIDCScope(oidc.params.scope);
  await grant.save();
  return grant;
}

function configuration() {
  return {
    clients: [
      {
        client_id: clientId,
        client_secret: clientSecret,
        redirect_uris: redirectUris,
        grant_types: ["authorization_code", "refresh_token"],
        response_types: ["code"],
        token_endpoint_auth_method: "client_secret_basic",
        id_token_signed_response_alg: idTokenAlg,
      },
    ],
    jwks: { keys: signingKeys() },
    cookies: { keys: [randomBytes(32).toString("base64url")] },
    features: { devInteractions: { enabled: false } },
    interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
    pkce: { required: () => true },
    // The relying party never asks for consent again, so the provider would
    // drop offline_access; refresh tokens are issued regardless, and they
    // outlive the provider's own browser session.
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed("refresh_token"),
    expiresWithSession: async () => false,
    // The id_token carries the profile, e-mail and role claims itself.
    conformIdTokenClaims: false,
    scopes: ["openid", "offline_access", "profile", "email"],
    // amr rides with the openid scope so that every id_token says how the
    // user signed in; the relying party's MFA rule reads it.
    claims: {
      acr: null,
      auth_time: null,
      iss: null,
      sid: null,
      openid: ["sub", "roles", "amr"],
      profile: ["name", "preferred_username"],
      email: ["email", "email_verified"],
    },
    findAccount,
    loadExistingGrant,
    ttl: {
      AccessToken: accessTtl,
      AuthorizationCode: 60,
      IdToken: 3600,
      Interaction: 600,
      Grant: 86400,
      RefreshToken: 86400,
      Session: 86400,
    },
  };
}

const escapeHtml = (text) =>
  String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);

function loginPage(uid, message) {
  const action = `/interaction/${encodeURIComponent(uid)}`;
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Test identity provider</title></head>
<body>
<h1>Test identity provider</h1>
<form method="post" action="${action}/login">
<label for="login">User name</label>
<input id="login" name="login" autocomplete="off" autofocus>
<button id="submit" type="submit">Sign in</button>
</form>
<form method="post" action="${action}/abort"><button id="cancel" type="submit">Cancel</button></form>
<p id="message">${escapeHtml(message)}</p>
</body></html>`;
}

async function readForm(req) {
  let body = "";
  for await (const chunk of req) {
    body += chunk;
    if (body.length > 8192) throw new Error("form too large");
  }
  return new URLSearchParams(body);
}

function sendHtml(res, status, html) {
  res.writeHead(status, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
  res.end(html);
}

// The login interaction: GET shows the form, POST .../login signs the named
// user in, POST .../abort ends the login with access_denied.
async function interaction(provider, req, res, parts) {
  const details = await provider.interactionDetails(req, res);
  if (parts[1] !== details.uid) return sendHtml(res, 400, "<p>Unknown interaction.</p>");
  if (req.method === "GET" && parts.length === 2) {
    if (details.prompt.name !== "login") {
      // Any other prompt (consent) is granted at once.
      const { accountId } = details.session;
      const grant = details.grantId
        ? await provider.Grant.find(details.grantId)
        : new provider.Grant({ accountId, clientId: details.params.client_id });
      const missing = details.prompt.details;
      if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(" "));
      if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
      const grantId = await grant.save();
      return provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
    }
    return sendHtml(res, 200, loginPage(details.uid, ""));
  }
  if (req.method === "POST" && parts[2] === "login") {
    const login = ((await readForm(req)).get("login") ?? "").trim();
    const user = Object.hasOwn(USERS, login) ? USERS[login] : undefined;
    if (!user) return sendHtml(res, 200, loginPage(details.uid, `There is no test user "${login}".`));
    return provider.interactionFinished(
      req,
      res,
      { login: { accountId: login, amr: user.amr, remember: false } },
      { mergeWithLastSubmission: false },
    );
  }
  if (req.method === "POST" && parts[2] === "abort") {
    return provider.interactionFinished(
      req,
      res,
      { error: "access_denied", error_description: "User cancelled" },
      { mergeWithLastSubmission: false },
    );
  }
  return sendHtml(res, 404, "<p>Not found.</p>");
}

const server = http.createServer();
server.listen(Number.parseInt(env.OIDC_PEER_PORT || "0", 10), "127.0.0.1", () => {
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const provider = new Provider(issuer, configuration());
  provider.on("server_error", (ctx, err) => console.error("server_error:", err));
  provider.on("grant.error", (ctx, err) => console.error("grant.error:", err.message, err.error_description ?? ""));
  // Tests read these lines to see which grants a relying party used.
  provider.on("grant.success", (ctx) => console.log(`grant.success ${ctx.oidc.params.grant_type}`));
  const callback = provider.callback();
  server.on("request", (req, res) => {
    console.log(`${req.method} ${req.url}`);
    const parts = new URL(req.url, issuer).pathname.split("/").filter(Boolean);
    if (parts[0] !== "interaction") return callback(req, res);
    interaction(provider, req, res, parts).catch((err) => {
      console.error("interaction failed:", err);
      if (!res.headersSent) sendHtml(res, 400, `<p id="message">${escapeHtml(err.message)}</p>`);
      else res.end();
    });
  });
  // Written last and renamed into place, so a reader never sees half a URL.
  writeFileSync(join(dir, "issuer.tmp"), `${issuer}\n`);
  renameSync(join(dir, "issuer.tmp"), join(dir, "issuer"));
  console.log(`issuer ${issuer}`);
});

for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => {
    server.close();
    server.closeAllConnections();
    process.exit(0);
  });
}
