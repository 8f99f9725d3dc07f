#!/usr/bin/env python3
"""Fails on an #include that runs up the layers or across rooms out of order.

Layers, top to bottom: main, core, the feature modules, the platform layer's
rooms, config, url. A file may include its own folder and anything below it;
feature modules do not include each other; the rooms of src/shell include
only rooms listed after them in SHELL_ROOMS. Only quoted includes that name a
file under src/ count; system and library headers are not ours to order.
"""

import pathlib
import re
import sys

# Highest first. Each entry may include itself and every entry after it.
SHELL_ROOMS = ["shell/web", "shell/engine", "shell/drops", "shell/downloads", "shell/channel", "shell/desktop",
               "shell/app", "shell/instance", "shell/base"]
FEATURES = ["launch", "desktop_sign_in", "desktop_shell", "updates"]
LAYERS = [["main"], ["core"], FEATURES, SHELL_ROOMS, ["config"], ["url"]]

# config/generator is the build-time tool that embeds the launch files: it
# includes only itself, and nothing includes it.
KNOWN = {unit for layer in LAYERS for unit in layer} | {"config/generator"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def unit_of(relative: str) -> str | None:
    """The room or module a path below src/ belongs to, or None."""
    parts = relative.split("/")
    if len(parts) == 1:
        return "main"
    if parts[0] == "shell":
        return "/".join(parts[:2]) if len(parts) > 2 else None
    if parts[0] == "config" and len(parts) > 2 and parts[1] == "generator":
        return "config/generator"
    return parts[0]


def rank(unit: str) -> tuple[int, int]:
    for layer, units in enumerate(LAYERS):
        if unit in units:
            return layer, units.index(unit)
    raise KeyError(unit)


def allowed(source: str, target: str) -> bool:
    if source == target:
        return True
    if "config/generator" in (source, target):
        return False
    (source_layer, source_index), (target_layer, target_index) = rank(source), rank(target)
    if source_layer != target_layer:
        return target_layer > source_layer
    if LAYERS[source_layer] is SHELL_ROOMS:
        return target_index > source_index
    return False  # feature modules stand side by side


def violations(src: pathlib.Path) -> list[str]:
    found = []
    files = sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cpp") or p.name.endswith(".h.in"))
    for path in files:
        relative = path.relative_to(src).as_posix()
        source = unit_of(relative)
        if source is None:
            found.append(f"{relative}: not in a room; give it a folder under src/shell")
            continue
        if source not in KNOWN:
            found.append(f"{relative}: module '{source}' has no place in the layers")
            continue
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            included = src / name
            if not included.exists() and not (src / (name + ".in")).exists():
                continue  # not one of ours, or a header generated into the build folder
            target = unit_of(name)
            if target not in KNOWN:
                found.append(f"{relative}: includes {name}, which is in no room")
            elif not allowed(source, target):
                found.append(f"{relative}: includes {name} ({source} -> {target} runs up or across)")
    return found


def main() -> int:
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} SOURCE_FOLDER", file=sys.stderr)
        return 2
    src = pathlib.Path(sys.argv[1])
    if not src.is_dir():
        print(f"{src}: not a folder", file=sys.stderr)
        return 2
    found = violations(src)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
