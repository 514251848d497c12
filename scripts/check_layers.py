#!/usr/bin/env python3
"""Checks that every library includes only what it declares.

CMake writes the declared layering to <build>/kelm_layers.jsonl at the end of
configuration (cmake/area.cmake): one JSON object a line, of these kinds:

  project    {"source_dir"}                         the checkout, for messages
  area       {"name", "layer", "dir", "root", "deps", "test_deps"}
             one kelm_area, in declaration order; "layer" its row of the
             layer table; "root" is the folder project includes are
             written relative to
  target     {"name", "sources", "deps"}
             any other target of the areas' directories: its sources in the
             checkout and the libraries it links
  generated  {"header", "target"}
             a header whose code kelm_embed_text generates into "target"
  test_support {"dir", "root"}
             the folder of the test servers and stand-ins that tests of
             every layer share, outside the area folders; "root" is the
             folder its includes are written relative to

Each area's own folder (not its sub-folders, which are other areas) is read
for `#include "..."` lines. An included project header belongs to the area
whose folder holds it, or to the target that generates its code. Findings:

  * a library file (anything but a test) includes a header of a library that
    is neither its own nor listed in its DEPS;
  * a test file (*_test.cpp, or a header named like *_test_support.hpp,
    *_for_tests.hpp, test_*.hpp) includes one that is not its own, DEPS or
    TEST_DEPS;
  * a library file includes another area's test-only header;
  * a library file includes a header of the test-support folder (test files
    and fuzz targets, *_fuzz.cpp, may);
  * an area file includes a header that lies in no area folder;
  * a target's sources include a header of a library it does not link
    (headers outside every area that the target includes count as its own);
  * a file includes a header of an area of a higher layer, or DEPS or
    TEST_DEPS name one;
  * two top-level folders under the root include each other (each folder
    should hold one layer's worth of a capability, so includes between
    folders run one way);
  * DEPS name a library that does not exist or an area declared later;
  * the DEPS graph has a cycle.

Every finding is one line; the exit status is 1 when there is any.
--unused also lists declared libraries that no file includes (information
only: some are needed for linking alone).
"""

import argparse
import json
import os
import re
import sys
from dataclasses import dataclass, field

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
TEST_HEADER = re.compile(r"(^|_)tests?(_|\.)")
SOURCE_SUFFIXES = (".hpp", ".cpp")


@dataclass
class Library:
    name: str
    deps: list
    test_deps: list = field(default_factory=list)
    dir: str | None = None  # an area's folder
    layer: int | None = None  # an area's layer
    sources: list = field(default_factory=list)  # a target's sources
    order: int = 0

    @property
    def is_area(self):
        return self.dir is not None


def is_test_file(path):
    name = os.path.basename(path)
    if name.endswith("_test.cpp"):
        return True
    return name.endswith(".hpp") and TEST_HEADER.search(name) is not None


def read_layers(path):
    source_dir = None
    libraries = {}
    roots = []
    generated = {}
    support = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            try:
                record = json.loads(line)
            except json.JSONDecodeError as e:
                raise SystemExit(f"{path}:{number}: not JSON: {e}")
            kind = record.get("kind")
            if kind == "project":
                source_dir = record["source_dir"]
            elif kind == "area":
                libraries[record["name"]] = Library(
                    name=record["name"], deps=record["deps"], test_deps=record["test_deps"],
                    dir=os.path.normpath(record["dir"]), layer=record.get("layer"), order=len(libraries))
                root = os.path.normpath(record["root"])
                if root not in roots:
                    roots.append(root)
            elif kind == "target":
                libraries[record["name"]] = Library(
                    name=record["name"], deps=record["deps"],
                    sources=[os.path.normpath(s) for s in record["sources"]], order=len(libraries))
            elif kind == "generated":
                generated[record["header"]] = record["target"]
            elif kind == "test_support":
                support.append((os.path.normpath(record["dir"]), os.path.normpath(record["root"])))
            else:
                raise SystemExit(f"{path}:{number}: unknown record kind {kind!r}")
    return source_dir, libraries, roots, generated, support


def may_use_test_support(path):
    return is_test_file(path) or os.path.basename(path).endswith("_fuzz.cpp")


class Checker:
    def __init__(self, source_dir, libraries, roots, generated, support=()):
        self.source_dir = source_dir
        self.libraries = libraries
        self.roots = roots
        self.generated = generated
        self.support_dirs = [d for d, _ in support]
        # Looked up after the area roots, so that they keep precedence and
        # the top-level folders stay those under the area roots.
        self.support_roots = [r for _, r in support if r not in roots]
        self.area_of_dir = {lib.dir: lib.name for lib in libraries.values() if lib.is_area}
        self.findings = []
        self.files_read = 0
        # library -> names its library files include, and its test files include
        self.used = {name: set() for name in libraries}
        self.used_by_tests = {name: set() for name in libraries}
        self.header_uses = {}
        # (top folder, top folder) -> the first include seen between them
        self.folder_edges = {}

    def show(self, path):
        if self.source_dir and os.path.commonpath([self.source_dir, path]) == self.source_dir:
            return os.path.relpath(path, self.source_dir)
        return path

    def find(self, message):
        self.findings.append(message)

    def resolve(self, including, text):
        """The project file a quoted include names, as the compiler looks it
        up: next to the including file first, then under the include roots."""
        for base in [os.path.dirname(including)] + self.roots + self.support_roots:
            candidate = os.path.normpath(os.path.join(base, text))
            if os.path.isfile(candidate):
                return candidate
        return None

    def owner(self, text, resolved):
        """The library a header belongs to, or None for a header in no area."""
        target = self.generated.get(text)
        if target is not None and (resolved is None or any(
                resolved == os.path.normpath(os.path.join(root, text)) for root in self.roots)):
            return target
        if resolved is None:
            return None
        return self.area_of_dir.get(os.path.dirname(resolved))

    def includes(self, path):
        self.files_read += 1
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if match:
                    yield number, match.group(1)

    def in_support(self, resolved):
        return resolved is not None and os.path.dirname(resolved) in self.support_dirs

    def test_only(self, resolved):
        return resolved is not None and (is_test_file(resolved) or self.in_support(resolved))

    def known(self, text, resolved):
        """Whether an include names a project header at all (unresolved
        quoted includes are other projects' headers)."""
        return resolved is not None or text in self.generated

    def test_header_uses(self, path):
        """The libraries a test-only header includes, through the test-only
        headers it includes in turn."""
        if path in self.header_uses:
            return self.header_uses[path]
        uses = self.header_uses[path] = set()
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                match = INCLUDE.match(line)
                if not match:
                    continue
                resolved = self.resolve(path, match.group(1))
                owner = self.owner(match.group(1), resolved)
                if owner is not None:
                    uses.add(owner)
                if self.test_only(resolved):
                    uses.update(self.test_header_uses(resolved))
        return uses

    def check_declarations(self):
        for lib in self.libraries.values():
            if not lib.is_area:
                continue
            if not os.path.isdir(lib.dir):
                self.find(f"{lib.name}: its folder {self.show(lib.dir)} does not exist")
            for kind, deps in (("DEPS", lib.deps), ("TEST_DEPS", lib.test_deps)):
                for dep in deps:
                    other = self.libraries.get(dep)
                    if other is None:
                        if re.match(r"kelm[_-]", dep):
                            self.find(f"{lib.name}: {kind} names {dep}, which is no library of this build")
                    elif kind == "DEPS" and other.is_area and other.order > lib.order:
                        self.find(f"{lib.name}: DEPS names {dep}, which is declared after it "
                                  "(areas are declared in dependency order)")
                    elif self.above(other, lib):
                        self.find(f"{lib.name} (layer {lib.layer}): {kind} names {dep}, "
                                  f"which is of layer {other.layer}, above it")

    def above(self, other, lib):
        return (other.is_area and lib.is_area and other.layer is not None and lib.layer is not None
                and other.layer > lib.layer)

    def top_folder(self, path):
        for root in self.roots:
            if os.path.commonpath([root, path]) == root:
                rel = os.path.relpath(path, root)
                return rel.split(os.sep)[0] if os.sep in rel else None
        return None

    def note_folder_edge(self, where, path, resolved):
        if not resolved:
            return
        a, b = self.top_folder(path), self.top_folder(resolved)
        if a and b and a != b:
            self.folder_edges.setdefault((a, b), where)

    def check_folder_pairs(self):
        for (a, b), where in sorted(self.folder_edges.items()):
            back = self.folder_edges.get((b, a))
            if a < b and back:
                self.find(f"folders {a}/ and {b}/ include each other ({where}; {back}): "
                          "move what the lower one needs of the upper one down")

    def check_area(self, lib):
        if not os.path.isdir(lib.dir):
            return
        allowed = {lib.name, *lib.deps}
        allowed_in_tests = allowed | set(lib.test_deps)
        for name in sorted(os.listdir(lib.dir)):
            path = os.path.join(lib.dir, name)
            if not name.endswith(SOURCE_SUFFIXES) or not os.path.isfile(path):
                continue
            test = is_test_file(path)
            for number, text in self.includes(path):
                resolved = self.resolve(path, text)
                if not self.known(text, resolved):
                    continue
                where = f"{self.show(path)}:{number}: \"{text}\""
                if self.in_support(resolved):
                    if may_use_test_support(path):
                        self.used_by_tests[lib.name].update(self.test_header_uses(resolved))
                    else:
                        self.find(f"{where} is a test server or stand-in of {self.show(os.path.dirname(resolved))}; "
                                  f"library files of {lib.name} may not include it")
                    continue
                owner = self.owner(text, resolved)
                if owner is None:
                    self.find(f"{where} lies in {self.show(os.path.dirname(resolved))}, "
                              f"which is no area folder; {lib.name} cannot depend on it")
                    continue
                (self.used_by_tests if test else self.used)[lib.name].add(owner)
                if self.above(self.libraries[owner], lib):
                    self.find(f"{where} belongs to {owner} of layer {self.libraries[owner].layer}, "
                              f"above {lib.name} (layer {lib.layer})")
                    continue
                if test and owner != lib.name and resolved and is_test_file(resolved):
                    # Another library's test helpers are compiled into this
                    # library's tests, so what they use must be linked too.
                    self.used_by_tests[lib.name].update(self.test_header_uses(resolved))
                if test:
                    if owner not in allowed_in_tests:
                        self.find(f"{where} belongs to {owner}; {lib.name} lists it in neither "
                                  "DEPS nor TEST_DEPS")
                    else:
                        self.note_folder_edge(where, path, resolved)
                    continue
                if owner not in allowed:
                    if owner in lib.test_deps:
                        missing = "lists it only in TEST_DEPS, library files need it in DEPS"
                    else:
                        missing = "does not list it in DEPS"
                    self.find(f"{where} belongs to {owner}; {lib.name} {missing}")
                elif resolved and is_test_file(resolved):
                    self.find(f"{where} is a test-only header of {owner}; "
                              f"library files of {lib.name} may not include it")
                else:
                    self.note_folder_edge(where, path, resolved)

    def check_target(self, lib):
        in_area = lambda path: os.path.dirname(path) in self.area_of_dir
        compiled = set(lib.sources)
        allowed = {lib.name, *lib.deps}
        pending = [s for s in lib.sources if not in_area(s) and s.endswith(SOURCE_SUFFIXES)]
        # Sources of an area compiled into the target are checked with their
        # area; the target uses that area.
        self.used[lib.name].update(self.area_of_dir[os.path.dirname(s)] for s in lib.sources if in_area(s))
        seen = set(pending)
        while pending:
            path = pending.pop(0)
            if not os.path.isfile(path):
                continue
            for number, text in self.includes(path):
                resolved = self.resolve(path, text)
                if not self.known(text, resolved):
                    continue
                owner = self.owner(text, resolved)
                if owner is None:
                    # A header beside the target's own sources is part of it.
                    if resolved not in seen:
                        seen.add(resolved)
                        pending.append(resolved)
                    continue
                self.used[lib.name].add(owner)
                if owner in allowed:
                    continue
                if resolved and os.path.splitext(resolved)[0] + ".cpp" in compiled:
                    continue  # the target compiles this header's source itself
                self.find(f"{self.show(path)}:{number}: \"{text}\" belongs to {owner}; "
                          f"{lib.name} does not link it")

    def check_cycles(self):
        graph = {name: [d for d in lib.deps if d in self.libraries]
                 for name, lib in self.libraries.items()}
        state = {}  # name -> 1 while on the path, 2 when done
        reported = set()
        for start in graph:
            if state.get(start):
                continue
            path = [start]
            state[start] = 1
            stack = [iter(graph[start])]
            while stack:
                dep = next(stack[-1], None)
                if dep is None:
                    state[path.pop()] = 2
                    stack.pop()
                elif state.get(dep) == 1:
                    cycle = path[path.index(dep):]
                    turn = cycle.index(min(cycle))
                    key = tuple(cycle[turn:] + cycle[:turn])
                    if key not in reported:
                        reported.add(key)
                        self.find("DEPS cycle: " + " -> ".join(key + (key[0],)))
                elif not state.get(dep):
                    state[dep] = 1
                    path.append(dep)
                    stack.append(iter(graph[dep]))

    def run(self):
        self.check_declarations()
        for lib in self.libraries.values():
            if lib.is_area:
                self.check_area(lib)
            else:
                self.check_target(lib)
        self.check_folder_pairs()
        self.check_cycles()

    def unused(self):
        lines = []
        for lib in self.libraries.values():
            for dep in lib.deps:
                if dep not in self.libraries or dep in self.used[lib.name]:
                    continue
                if dep in self.used_by_tests[lib.name]:
                    lines.append(f"{lib.name}: DEPS {dep} is included only by tests (TEST_DEPS would do)")
                else:
                    lines.append(f"{lib.name}: DEPS {dep} is included by no file")
            for dep in lib.test_deps:
                if dep in self.libraries and dep not in self.used_by_tests[lib.name]:
                    lines.append(f"{lib.name}: TEST_DEPS {dep} is included by no test")
        return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("layers", help="the kelm_layers.jsonl file of a configured build tree")
    parser.add_argument("--unused", action="store_true",
                        help="also list declared libraries that no file includes")
    args = parser.parse_args(argv)

    checker = Checker(*read_layers(args.layers))
    checker.run()
    for finding in checker.findings:
        print(finding)
    if args.unused:
        for line in checker.unused():
            print(f"unused: {line}")
    areas = sum(1 for lib in checker.libraries.values() if lib.is_area)
    if checker.findings:
        print(f"check_layers: {len(checker.findings)} findings in {areas} areas "
              f"({checker.files_read} files read)")
        return 1
    print(f"check_layers: {areas} areas, {checker.files_read} files read, "
          "every include is declared, none reaches up a layer or back between folders, "
          "and DEPS have no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
