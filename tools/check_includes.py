#!/usr/bin/env python3
"""Check the include rule of the C++ core: every source under src/legendre32/core sits in a room
(its first directory), and includes headers of its own room or of rooms before it in ROOMS, never
of a room after it. Exits 1 and names each backward include; with no argument checks this tree's
core, or the core directory given."""

from __future__ import annotations

import re
import sys
from pathlib import Path
from typing import List, Optional

# Lowest first: the shared contracts, the steps written over the lane type, the scalar references
# (which take the steps at one lane), the vector kernels (the steps at full width), the worker pool
# and call plans, the Python bindings.
ROOMS = ("common", "steps", "reference", "kernels", "parallel", "bindings")

_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"/]+)/[^"]*"', re.MULTILINE)
_SOURCES = (".hpp", ".cpp", ".h", ".cc")


def violations(core: Path) -> List[str]:
    """Every breach of the rule under core, as 'file: message' lines."""
    found = []
    rank = {room: i for i, room in enumerate(ROOMS)}
    for path in sorted(core.rglob("*")):
        if path.suffix not in _SOURCES or not path.is_file():
            continue
        name = path.relative_to(core).as_posix()
        parts = name.split("/")
        if len(parts) < 2 or parts[0] not in rank:
            found.append(f"{name}: not in a room ({', '.join(ROOMS)})")
            continue
        own = parts[0]
        text = path.read_text(encoding="utf-8")
        for match in _INCLUDE.finditer(text):
            room = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            if room not in rank:
                found.append(f"{name}:{line}: includes from {room}/, which is not a room")
            elif rank[room] > rank[own]:
                found.append(f"{name}:{line}: {own}/ includes {room}/..., a room after its own")
    return found


def main(argv: Optional[List[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    core = Path(args[0]) if args else Path(__file__).resolve().parent.parent / "src" / "legendre32" / "core"
    if not core.is_dir():
        print(f"no such directory: {core}", file=sys.stderr)
        return 2
    found = violations(core)
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
