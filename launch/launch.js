"use strict";

const OPENING_TEXT = "Opening your workspace…";
const CONNECT_FAILED_TEXT = "Tavik couldn’t connect. Try opening your workspace again.";
const OFFLINE_TEXT = "You’re offline. Reconnect to open your workspace.";
const NO_WORKSPACE_TEXT = "Open Tavik to access your workspace.";
const FEEDBACK_DELAY_MS = 12000;

const statusLine = document.getElementById("status");
const retryButton = document.querySelector("button");
// Set by the desktop's initialization script on this page only; absent anywhere else.
const workspaceUrl = window.tavikWorkspaceUrl;

let attemptInProgress = false;
let feedbackTimer;

function showRecovery() {
  clearTimeout(feedbackTimer);
  feedbackTimer = undefined;
  attemptInProgress = false;
  document.body.setAttribute("data-retry", "");
  statusLine.textContent = navigator.onLine ? CONNECT_FAILED_TEXT : OFFLINE_TEXT;
  retryButton.hidden = false;
}

function openWorkspace() {
  if (typeof workspaceUrl !== "string" || workspaceUrl === "") {
    showRecovery();
    statusLine.textContent = NO_WORKSPACE_TEXT;
    retryButton.hidden = true;
    return;
  }
  if (!navigator.onLine) {
    showRecovery();
    return;
  }
  if (attemptInProgress) return;

  attemptInProgress = true;
  document.body.removeAttribute("data-retry");
  retryButton.hidden = true;
  statusLine.textContent = OPENING_TEXT;
  // Only changes what the page shows: a navigation still running goes on.
  feedbackTimer = setTimeout(showRecovery, FEEDBACK_DELAY_MS);
  // Replace, so the launch page is not left behind in the history.
  location.replace(workspaceUrl);
}

retryButton.addEventListener("click", () => openWorkspace());
window.addEventListener("hashchange", () => showRecovery());
window.addEventListener("offline", () => showRecovery());
window.addEventListener("online", () => {
  if (document.body.hasAttribute("data-retry")) openWorkspace();
});

if (location.hash === "#retry" || !navigator.onLine) {
  showRecovery();
} else {
  // Two frames, so the page has painted once before it is replaced.
  requestAnimationFrame(() => requestAnimationFrame(() => openWorkspace()));
}
