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
  // Read as a stream and handed to the engine's blob store a few megabytes at
  // a time: response.blob() would first gather the whole file in this
  // process, then copy it, several times its size at the peak.
  const piece = 4 << 20;
  const load = async (base, file) => {
    try {
      const response = await fetch(base + file.index, { cache: "no-store", credentials: "omit" });
      if (!response.ok || !response.body) return null;
      const reader = response.body.getReader();
      const parts = [];
      let pending = [];
      let pendingSize = 0;
      let size = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        pending.push(value);
        pendingSize += value.byteLength;
        size += value.byteLength;
        if (size > file.size) return null;
        if (pendingSize >= piece) {
          parts.push(new Blob(pending));
          pending = [];
          pendingSize = 0;
        }
      }
      if (pending.length > 0) parts.push(new Blob(pending));
      if (size !== file.size) return null;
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
    async drop({ origin, base, x, y, files }) {
      const before = shown;
      shown = null;
      const loaded = location.origin === origin ? await Promise.all(files.map((file) => load(base, file))) : [];
      const ready = loaded.filter((file) => file !== null);
      if (ready.length === 0 || location.origin !== origin) {
        if (before) leave(before.data, x, y);
        current = null;
        return false;
      }
      const data = transfer(ready);
      if (!over(data, x, y)) {
        leave(data, x, y);
        return false;
      }
      const target = current;
      current = null;
      if (!fire(target, "drop", data, x, y) && takesFiles(target)) fill(target, ready);
      return true;
    },
  };
})());
const call = JSON.parse(input);
return drop[call.phase](call);
)JS";

}  // namespace tavik::shell
