"use strict";
// An upload area and file inputs, as a workspace takes attachments. Each tells
// the server what it got (POST /report): every file's name, size, type and
// SHA-256 as the page reads them, with the drag events that came before.
(() => {
  const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, "0")).join("");

  async function describe(files) {
    return Promise.all([...files].map(async (file) => ({
      name: file.name,
      size: file.size,
      type: file.type,
      lastModified: file.lastModified,
      relativePath: file.webkitRelativePath,
      sha256: hex(await crypto.subtle.digest("SHA-256", await file.arrayBuffer())),
    })));
  }

  function send(data) {
    return fetch("/report", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ href: location.href, ...data }),
    });
  }
  const report = (data) => send({ event: "dropped", ...data });

  // Where the pointer of a drag is: the tests release it once the page has seen it there.
  document.addEventListener("dragenter", (event) => {
    send({ event: "dragenter", target: event.target.id || event.target.localName });
  }, true);

  const zone = document.getElementById("zone");
  let events = [];
  for (const type of ["dragenter", "dragover", "dragleave"]) {
    zone.addEventListener(type, (event) => {
      if (events.at(-1) !== type) events.push(type);
      if (type !== "dragleave") {
        event.preventDefault();
        event.dataTransfer.dropEffect = "copy";
      }
      zone.classList.toggle("over", type !== "dragleave");
    });
  }
  zone.addEventListener("drop", async (event) => {
    event.preventDefault();
    zone.classList.remove("over");
    const data = event.dataTransfer;
    const seen = [...events, "drop"];
    events = [];
    report({
      target: "zone",
      events: seen,
      point: [event.clientX, event.clientY],
      types: [...data.types],
      text: data.getData("text/plain"),
      uriList: data.getData("text/uri-list"),
      files: await describe(data.files),
    });
  });

  document.getElementById("source").addEventListener("dragstart", (event) => {
    event.dataTransfer.setData("text/plain", "a card of the page");
  });

  for (const input of document.querySelectorAll("input[type=file]")) {
    let inputs = 0;
    input.addEventListener("input", () => inputs++);
    input.addEventListener("change", async () => {
      report({ target: input.id, inputEvents: inputs, files: await describe(input.files) });
      inputs = 0;
    });
  }
})();
