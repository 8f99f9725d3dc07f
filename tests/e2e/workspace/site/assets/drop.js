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
  let hover = null;
  for (const type of ["dragenter", "dragover", "dragleave"]) {
    zone.addEventListener(type, (event) => {
      if (events.at(-1) !== type) events.push(type);
      if (type === "dragover" && hover === null) {
        // What a page can tell about a drag before its drop.
        hover = { types: [...event.dataTransfer.types], files: [...event.dataTransfer.files].map(({ name, size, type }) => ({ name, size, type })) };
      }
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
    const before = hover;
    events = [];
    hover = null;
    report({
      target: "zone",
      events: seen,
      hover: before,
      point: [event.clientX, event.clientY],
      types: [...data.types],
      text: data.getData("text/plain"),
      uriList: data.getData("text/uri-list"),
      files: await describe(data.files),
    });
  });

  // Keeps what is dropped on it without reading it, so a test can see what the drop alone
  // costs; window.describeHeld() reads it later as an upload would, a slice at a time, and
  // gives for each file the SHA-256 of its slices' SHA-256 digests.
  const holder = document.getElementById("holder");
  let held = [];
  holder.addEventListener("dragover", (event) => event.preventDefault());
  holder.addEventListener("drop", (event) => {
    event.preventDefault();
    held = [...event.dataTransfer.files];
    report({ target: "holder", files: held.map(({ name, size }) => ({ name, size })) });
  });
  const slice = 8 << 20;
  async function slicedDigest(file) {
    const digests = new Uint8Array(32 * Math.ceil(file.size / slice));
    for (let at = 0; at < file.size; at += slice) {
      const part = await file.slice(at, at + slice).arrayBuffer();
      digests.set(new Uint8Array(await crypto.subtle.digest("SHA-256", part)), 32 * (at / slice));
    }
    return hex(await crypto.subtle.digest("SHA-256", digests));
  }
  window.describeHeld = async () => {
    const described = [];
    for (const file of held) described.push({ name: file.name, size: file.size, slicedSha256: await slicedDigest(file) });
    return described;
  };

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
