"""Holds one vector target's object files to the rule that nothing they define is reachable from
outside that target: every global or weak symbol lies in namespace legendre32::TARGET.

Each kernels/ unit is compiled once per target with that target's -m flags. An inline function of
external linkage that such a unit does not inline is emitted there as a weak definition; every
other object that emits the same function has its own copy, and the linker keeps one of them for
all callers in the library. If it keeps the AVX-512 copy, code compiled for AVX-512 runs on a CPU
without it. The same holds for a library template (std::vector<double>) instantiated in a
per-target unit, and for any global symbol of a plain name.

Usage: target_linkage_check.py --nm NM --target NAME OBJECT...   (an OBJECT may be a ;-separated list)
Exit status 0 when the rule holds, 1 with the offending symbols listed otherwise.
"""

import argparse
import subprocess
import sys

# Symbols outside the namespace that carry no code of the target: the pointer to the C++
# personality routine that GCC emits as a hidden weak object in every unit with exception tables
# (the same eight bytes, pointing at libstdc++'s routine, in every object).
NOT_TARGET_CODE = {"DW.ref.__gxx_personality_v0"}

HOW_TO_FIX = """\
These symbols are defined with external linkage (nm type in brackets) in objects compiled with
the {target} target's instruction flags, outside namespace legendre32::{target}. The linker keeps
one copy of such a symbol for every caller in the library, which may be this one: code for
{target} that could then run on a CPU without it. Give each of them internal linkage, or move it
into the target's namespace:
  - a function defined in a shared header (reference/, common/, kernels/*.hpp): put it between
    LEGENDRE_TARGET_LOCAL_BEGIN and LEGENDRE_TARGET_LOCAL_END (common/target_local.hpp), which
    makes it internal in the per-target units and leaves it a plain inline function elsewhere;
  - a member function of a type that crosses units (norm_plan, row_layout, factorial_ratio ...):
    mark it [[gnu::always_inline]], so that no unit emits a copy, or make it a free function as
    above; a type used only inside a function can go between the two macros whole;
  - the kernels' own code: inside namespace LEGENDRE_SIMD_TARGET (its unnamed namespace for
    helpers);
  - a library template such as std::vector<double>: give it a type argument of the target's unnamed
    namespace (an allocator, a deleter), or leave it to baseline code and pass a pointer.
Allowed outside the namespace: {allowed}."""


def of_target(mangled, target):
    """Whether a mangled name involves an entity of namespace legendre32::target: the entity
    itself, a local class or static of one of its functions, or a template (std::vector of one of
    its types) instantiated on one. Only that target's objects can define such a name."""
    return mangled.startswith("_Z") and f"10legendre32{len(target)}{target}" in mangled


def global_symbols(nm, path):
    """(nm type, mangled name, demangled name) of every defined symbol of the object that another
    object can bind to: global, weak and unique ones."""
    def listing(*flags):
        # -p: in symbol-table order, so that the two listings pair line by line.
        out = subprocess.run([nm, "-p", "--defined-only", *flags, path], check=True, capture_output=True, text=True).stdout
        return [line.split(" ", 2)[1:] for line in out.splitlines() if line.count(" ") >= 2]

    found = []
    for (kind, mangled), (_, demangled) in zip(listing(), listing("-C")):
        if kind.isupper() or kind in "uvwi":
            found.append((kind, mangled, demangled))
    return found


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--target", required=True)
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args(argv)
    target = args.target
    # CTest passes $<TARGET_OBJECTS:...> as one argument, a CMake list.
    objects = [path for argument in args.objects for path in argument.split(";") if path]

    offending, inside = [], 0
    entry = f"legendre32::{target}::variant"
    entry_seen = False
    for path in objects:
        for kind, mangled, demangled in global_symbols(args.nm, path):
            if of_target(mangled, target):
                inside += 1
                entry_seen = entry_seen or demangled == entry
            elif mangled not in NOT_TARGET_CODE:
                offending.append(f"  [{kind}] {demangled}\n        in {path}")
    if not entry_seen:
        # A listing without the record that dispatch reads is no listing of this target's objects.
        print(f"{target}: {entry} is defined in none of {len(objects)} objects: wrong objects or wrong nm?")
        return 1
    if offending:
        print(f"{target}: {len(offending)} symbols reachable from outside the target:")
        print("\n".join(offending))
        print(HOW_TO_FIX.format(target=target, allowed=", ".join(sorted(NOT_TARGET_CODE))))
        return 1
    print(f"{target}: {len(objects)} objects, {inside} global or weak symbols, all in legendre32::{target}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
