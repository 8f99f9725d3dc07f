"use strict";
// The demo workspace's own script: shows whether the desktop bridge is there,
// and tells the server when the page has painted (two animation frames), which
// the benchmarks time.
(() => {
  const status = document.getElementById("desktop-status");
  const bridge = window.__TAVIK_DESKTOP__;
  if (status) {
    status.textContent = bridge
      ? `Connected: the desktop bridge is available (platform ${bridge.platform}).`
      : "Not connected: open this workspace in Tavik desktop for notifications and sign-in.";
    status.className = bridge ? "ok" : "warn";
  }
  requestAnimationFrame(() => requestAnimationFrame(() => {
    fetch("/painted", { cache: "no-store" }).catch(() => {});
  }));
})();
