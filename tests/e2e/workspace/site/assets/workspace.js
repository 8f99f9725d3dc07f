"use strict";
// The demo workspace's own script: shows whether the desktop bridge is there,
// signs the user in through the desktop's browser sign-in, and tells the
// server when the page has painted (two animation frames), which the
// benchmarks time.
(() => {
  const status = document.getElementById("desktop-status");
  const bridge = window.__TAVIK_DESKTOP__;
  if (status) {
    status.textContent = bridge
      ? `Connected: the desktop bridge is available (platform ${bridge.platform}).`
      : "Not connected: open this workspace in Tavik desktop for notifications and sign-in.";
    status.className = bridge ? "ok" : "warn";
  }

  const base64url = (bytes) =>
    btoa(String.fromCharCode(...bytes)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  const randomToken = () => base64url(crypto.getRandomValues(new Uint8Array(32)));

  // PKCE (RFC 7636, S256): the desktop carries only the challenge to the
  // browser and brings the code back; the verifier stays in this page until
  // the code is traded for the session.
  async function browserSignIn() {
    const verifier = randomToken();
    const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
    const challenge = base64url(new Uint8Array(digest));
    const state = randomToken();
    const code = await window.__TAVIK_DESKTOP__.signIn(challenge, state);
    return { verifier, challenge, state, code };
  }

  async function exchange(code, verifier) {
    const response = await fetch("/auth/desktop/token", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code, verifier }),
      cache: "no-store",
    });
    return response.json();
  }
  window.tavikWorkspace = Object.freeze({ browserSignIn, exchange });

  const account = document.getElementById("account");
  const button = document.getElementById("sign-in");
  if (account && button && bridge) {
    button.hidden = false;
    button.addEventListener("click", async () => {
      button.disabled = true;
      account.textContent = "Waiting for your browser…";
      account.className = "";
      try {
        const { code, verifier } = await browserSignIn();
        const session = await exchange(code, verifier);
        account.textContent = session.ok ? `Signed in as ${session.user}` : `Sign-in failed: ${session.error}`;
        account.className = session.ok ? "ok" : "warn";
        button.hidden = session.ok;
      } catch (error) {
        account.textContent = `Sign-in failed: ${error}`;
        account.className = "warn";
      } finally {
        button.disabled = false;
      }
    });
  }

  requestAnimationFrame(() => requestAnimationFrame(() => {
    fetch("/painted", { cache: "no-store" }).catch(() => {});
  }));
})();
