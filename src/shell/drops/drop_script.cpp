// The page side of a file drop, as script text.
#include "shell/drops/drop_script.h"

namespace tavik::shell {

// The state between calls (the element under the pointer, the stand-ins of
// the drag in progress) lives on the world's own global object, which page
// code cannot see. Event order follows the HTML drag-and-drop processing
// model: dragenter at the new element before dragleave at the old one, and
// dragleave instead of drop where nothing takes it.
const std::string_view drop_script = R"JS(
const drop = (globalThis.__tavikDrop ??= (() => {
  let current = null;
  let shown = null;
  const at = (x, y) => {
    let target = document.elementFromPoint(x, y);
    while (target && target.shadowRoot) {
      const inner = target.shadowRoot.elementFromPoint(x, y);
      if (!inner || inner === target) break;
      target = inner;
    }
    return target;
  };
  const transfer = (files) => {
    const data = new DataTransfer();
    for (const file of files) data.items.add(file);
    data.effectAllowed = "all";
    data.dropEffect = "copy";
    return data;
  };
  const fire = (target, type, data, x, y) => !target.dispatchEvent(new DragEvent(type, {
    bubbles: true, cancelable: type !== "dragleave", composed: true, clientX: x, clientY: y, dataTransfer: data,
  }));
  const takesFiles = (element) => element instanceof HTMLInputElement && element.type === "file" && !element.disabled;
  const leave = (data, x, y) => {
    const previous = current;
    current = null;
    if (previous && previous.isConnected) fire(previous, "dragleave", data, x, y);
  };
  const over = (data, x, y) => {
    const target = at(x, y);
    if (target !== current) {
      const previous = current;
      current = target;
      if (target) fire(target, "dragenter", data, x, y);
      if (previous && previous.isConnected) fire(previous, "dragleave", data, x, y);
    }
    return target !== null && (fire(target, "dragover", data, x, y) || takesFiles(target));
  };
  const fill = (input, files) => {
    const chosen = new DataTransfer();
    for (const file of input.multiple ? files : files.slice(0, 1)) chosen.items.add(file);
    input.files = chosen.files;
    input.dispatchEvent(new Event("input", { bubbles: true, composed: true }));
    input.dispatchEvent(new Event("change", { bubbles: true }));
  };
  // Each file is asked for a piece at a time, the next only once the engine
  // has the last one, so the client reads no further ahead than the engine
  // takes, and files one after the other, so only one piece is ever on its
  // way. The engine keeps the pieces in its blob store (the network
  // process), not in this one.
  const load = async (base, piece, file) => {
    try {
      const parts = [];
      for (let at = 0, index = 0; at < file.size; at += piece, index++) {
        const response = await fetch(`${base}${file.index}/${index}`, { cache: "no-store", credentials: "omit" });
        if (!response.ok) return null;
        // Wrapped: a Blob read straight from a response stays in this
        // process once the page has read it (measured: the whole file).
        const part = new Blob([await response.blob()]);
        if (part.size !== Math.min(piece, file.size - at)) return null;
        parts.push(part);
      }
      return new File(parts, file.name, { type: file.type, lastModified: file.modified });
    } catch {
      return null;
    }
  };
  return {
    over({ drag, x, y, types }) {
      if (!shown || shown.drag !== drag) {
        shown = { drag, data: transfer(types.map((type) => new File([], "", { type }))) };
      }
      return over(shown.data, x, y);
    },
    leave({ x, y }) {
      if (shown) leave(shown.data, x, y);
      shown = null;
      return false;
    },
    async drop({ origin, base, piece, x, y, files }) {
      const before = shown;
      shown = null;
      const loaded = [];
      for (const file of files) {
        if (location.origin !== origin) break;
        loaded.push(await load(base, piece, file));
      }
      const missing = files.filter((file, i) => !loaded[i]).map((file) => file.index);
      const ready = loaded.filter((file) => file);
      const answer = (taken) => JSON.stringify({ taken, missing });
      if (ready.length === 0 || location.origin !== origin) {
        if (before) leave(before.data, x, y);
        current = null;
        return answer(false);
      }
      const data = transfer(ready);
      if (!over(data, x, y)) {
        leave(data, x, y);
        return answer(false);
      }
      const target = current;
      current = null;
      if (!fire(target, "drop", data, x, y) && takesFiles(target)) fill(target, ready);
      return answer(true);
    },
  };
})());
const call = JSON.parse(input);
return drop[call.phase](call);
)JS";

}  // namespace tavik::shell
