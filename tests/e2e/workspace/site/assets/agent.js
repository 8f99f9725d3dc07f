"use strict";
// The test agent of the demo workspace. It tells the end-to-end tests what this
// page sees (POST /report on the page's own origin) and runs the commands they
// queue for it (GET /__agent/poll). In the demo nobody queues anything.
(() => {
  const pageId = Date.now().toString(36) + Math.random().toString(36).slice(2);
  const inFrame = window.top !== window;

  function report(data) {
    return fetch("/report", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ page: pageId, ...data }),
    }).catch(() => {});
  }

  function observe() {
    const bridge = window.__TAVIK_DESKTOP__;
    return {
      href: location.href,
      status: Number(document.documentElement.dataset.status || 0),
      frame: inFrame,
      title: document.title,
      bridge: typeof bridge,
      bridgePlatform: bridge ? bridge.platform : null,
      workspaceUrl: typeof window.tavikWorkspaceUrl,
      historyLength: history.length,
      online: navigator.onLine,
    };
  }

  // Runs the action on the next real click anywhere in the page: new windows
  // need a user gesture, which the tests give with xdotool.
  function armClick(action) {
    const overlay = document.createElement("button");
    overlay.id = "agent-click-target";
    overlay.textContent = "click";
    overlay.style.cssText =
      "position:fixed;inset:0;z-index:2147483647;opacity:0.01;border:0;margin:0;cursor:pointer";
    overlay.addEventListener("click", () => {
      overlay.remove();
      let outcome;
      try {
        outcome = { ok: true, value: String(action()) };
      } catch (error) {
        outcome = { ok: false, error: String(error && error.message ? error.message : error) };
      }
      report({ event: "clicked", ...outcome });
    }, { once: true });
    document.body.append(overlay);
    return "armed";
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const agent = { observe, armClick, sleep, report, pageId };
  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;

  async function serve() {
    for (;;) {
      let response;
      try {
        response = await fetch(`/__agent/poll?page=${pageId}`, { cache: "no-store" });
      } catch {
        await sleep(500);
        continue;
      }
      if (response.status !== 200) continue;
      const command = await response.json();
      let outcome;
      try {
        const value = await new AsyncFunction("agent", command.code)(agent);
        outcome = { ok: true, value: value === undefined ? null : value };
        JSON.stringify(outcome);
      } catch (error) {
        outcome = outcome
          ? { ok: true, value: String(outcome.value) }
          : { ok: false, error: String(error && error.message ? error.message : error) };
      }
      await report({ event: "result", command: command.id, ...outcome });
    }
  }

  // Frames run queued code only when asked to (?serve), so that ordinary
  // frames keep no poll open.
  const serves = !inFrame || new URLSearchParams(location.search).has("serve");
  report({ event: "load", ...observe() }).then(() => {
    if (serves) serve();
  });
})();
