#!/usr/bin/env python3
"""Tests of check_layers.py over small trees written to a temporary folder."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

# Three areas in dependency order: core <- store <- api, with api's tests
# also using the fake in testkit.
BASE_FILES = {
    "src/core/text.hpp": "#pragma once\n#include <string>\n",
    "src/core/text.cpp": '#include "core/text.hpp"\n',
    "src/store/store.hpp": '#pragma once\n#include "core/text.hpp"\n',
    "src/store/store.cpp": '#include "store/store.hpp"\n#include "text.hpp"  // no such file here\n',
    "src/store/store_test_support.hpp": '#pragma once\n#include "store/store.hpp"\n',
    "src/store/store_test.cpp": '#include "store/store_test_support.hpp"\n#include <gtest/gtest.h>\n',
    "src/testkit/fake.hpp": '#pragma once\n#include "core/text.hpp"\n',
    "src/testkit/fake.cpp": '#include "testkit/fake.hpp"\n',
    "src/api/api.hpp": '#pragma once\n#include "store/store.hpp"\n',
    "src/api/api.cpp": '#include "api.hpp"\n#include "core/text.hpp"\n',
    "src/api/api_test.cpp": '#include "api/api.hpp"\n#include "testkit/fake.hpp"\n',
    "src/main.cpp": '#include "api/api.hpp"\n',
}


def area(name, deps=(), test_deps=(), folder=None, layer=None):
    record = {"kind": "area", "name": f"kelm_{name}", "dir": folder or f"src/{name}",
              "deps": [f"kelm_{d}" for d in deps], "test_deps": [f"kelm_{d}" for d in test_deps]}
    if layer is not None:
        record["layer"] = layer
    return record


BASE_AREAS = [
    area("core"),
    area("testkit", ["core"]),
    area("store", ["core"]),
    area("api", ["core", "store"], ["testkit"]),
]
BASE_TARGETS = [{"kind": "target", "name": "kelm-app", "sources": ["src/main.cpp"], "deps": ["kelm_api"]}]


def replace_area(areas, replacement):
    return [replacement if a["name"] == replacement["name"] else a for a in areas]


class CheckLayersTest(unittest.TestCase):
    def run_check(self, files=None, areas=None, targets=None, generated=(), extra=(), support=False):
        """Writes the tree and its layers file, runs the script, returns
        (exit status, output lines)."""
        with tempfile.TemporaryDirectory() as root:
            for path, text in (files if files is not None else BASE_FILES).items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            records = [{"kind": "project", "source_dir": root}]
            for record in areas if areas is not None else BASE_AREAS:
                records.append(dict(record, dir=os.path.join(root, record["dir"]),
                                    root=os.path.join(root, "src")))
            for record in targets if targets is not None else BASE_TARGETS:
                records.append(dict(record, sources=[os.path.join(root, s) for s in record["sources"]]))
            for header, target in generated:
                records.append({"kind": "generated", "header": header, "target": target})
            if support:
                records.append({"kind": "test_support", "dir": os.path.join(root, "test_support"), "root": root})
            layers = os.path.join(root, "kelm_layers.jsonl")
            with open(layers, "w", encoding="utf-8") as f:
                f.write("\n".join(json.dumps(r) for r in records) + "\n")
            done = subprocess.run([sys.executable, SCRIPT, layers, *extra],
                                  capture_output=True, text=True, cwd=root)
        self.assertEqual(done.stderr, "")
        return done.returncode, done.stdout.splitlines()

    def assert_passes(self, **tree):
        status, lines = self.run_check(**tree)
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertIn("every include is declared, none reaches up a layer or back between folders, "
                      "and DEPS have no cycle", lines[-1])

    def assert_findings(self, expected, **tree):
        status, lines = self.run_check(**tree)
        self.assertEqual(status, 1, "\n".join(lines))
        self.assertEqual(lines[:-1], expected)
        self.assertRegex(lines[-1], rf"^check_layers: {len(expected)} findings in ")

    def test_a_clean_tree_passes(self):
        self.assert_passes()

    def test_undeclared_includes_are_reported_with_file_line_header_owner_and_what_is_missing(self):
        cases = [
            ("a library file including a library outside DEPS",
             {"src/core/text.cpp": '#include "core/text.hpp"\n#include "store/store.hpp"\n'},
             BASE_AREAS,
             ['src/core/text.cpp:2: "store/store.hpp" belongs to kelm_store; '
              'kelm_core does not list it in DEPS']),
            ("a library file including what only its tests declare",
             {"src/api/api.cpp": '#include "api.hpp"\n#include "testkit/fake.hpp"\n'},
             BASE_AREAS,
             ['src/api/api.cpp:2: "testkit/fake.hpp" belongs to kelm_testkit; '
              'kelm_api lists it only in TEST_DEPS, library files need it in DEPS']),
            ("a test file including a library in neither list",
             {"src/store/store_test.cpp": '#include "store/store.hpp"\n#include "testkit/fake.hpp"\n'},
             BASE_AREAS,
             ['src/store/store_test.cpp:2: "testkit/fake.hpp" belongs to kelm_testkit; '
              'kelm_store lists it in neither DEPS nor TEST_DEPS']),
            ("a test file whose TEST_DEPS entry is gone",
             {}, replace_area(BASE_AREAS, area("api", ["core", "store"])),
             ['src/api/api_test.cpp:2: "testkit/fake.hpp" belongs to kelm_testkit; '
              'kelm_api lists it in neither DEPS nor TEST_DEPS']),
            ("a test-only header of another library included by library code",
             {"src/api/api.cpp": '#include "api.hpp"\n#include "store/store_test_support.hpp"\n'},
             BASE_AREAS,
             ['src/api/api.cpp:2: "store/store_test_support.hpp" is a test-only header of kelm_store; '
              'library files of kelm_api may not include it']),
            ("a header in a folder that is no area",
             {"src/loose/helper.hpp": "#pragma once\n",
              "src/core/text.cpp": '#include "core/text.hpp"\n#include "loose/helper.hpp"\n'},
             BASE_AREAS,
             ['src/core/text.cpp:2: "loose/helper.hpp" lies in src/loose, which is no area folder; '
              'kelm_core cannot depend on it']),
            ("a sub-folder's header, which is another area's",
             {"src/store/sql/sql.hpp": "#pragma once\n",
              "src/store/store.cpp": '#include "store/store.hpp"\n#include "store/sql/sql.hpp"\n'},
             BASE_AREAS[:3] + [area("store_sql", folder="src/store/sql")] + BASE_AREAS[3:],
             ['src/store/store.cpp:2: "store/sql/sql.hpp" belongs to kelm_store_sql; '
              'kelm_store does not list it in DEPS']),
        ]
        for name, changed, areas, expected in cases:
            with self.subTest(name):
                self.assert_findings(expected, files={**BASE_FILES, **changed}, areas=areas)

    def test_layers_pass_when_every_library_uses_its_own_layer_or_lower_ones(self):
        areas = [area("core", layer=1), area("testkit", ["core"], layer=2), area("store", ["core"], layer=2),
                 area("api", ["core", "store"], ["testkit"], layer=3)]
        self.assert_passes(areas=areas)

    def test_a_library_may_not_reach_up_a_layer(self):
        areas = [area("core", layer=1), area("testkit", ["core"], layer=2), area("store", ["core"], layer=4),
                 area("api", ["core", "store"], ["testkit"], layer=3)]
        self.assert_findings([
            "kelm_api (layer 3): DEPS names kelm_store, which is of layer 4, above it",
            'src/api/api.hpp:2: "store/store.hpp" belongs to kelm_store of layer 4, above kelm_api (layer 3)',
        ], areas=areas)

    def test_two_top_level_folders_may_not_include_each_other(self):
        # Each include is declared and the layers rise, yet a/ holds both
        # the bottom and the top of the chain.
        files = {"src/a/low/low.hpp": "#pragma once\n",
                 "src/b/mid/mid.hpp": '#pragma once\n#include "a/low/low.hpp"\n',
                 "src/a/high/high.hpp": '#pragma once\n#include "b/mid/mid.hpp"\n'}
        areas = [area("a_low", folder="src/a/low", layer=1), area("b_mid", ["a_low"], folder="src/b/mid", layer=2),
                 area("a_high", ["b_mid"], folder="src/a/high", layer=3)]
        self.assert_findings([
            'folders a/ and b/ include each other (src/a/high/high.hpp:2: "b/mid/mid.hpp"; '
            'src/b/mid/mid.hpp:2: "a/low/low.hpp"): move what the lower one needs of the upper one down',
        ], files=files, areas=areas, targets=[])

    def test_a_test_file_may_include_its_test_deps_and_other_test_helpers(self):
        files = {**BASE_FILES,
                 "src/api/api_test.cpp": '#include "testkit/fake.hpp"\n#include "store/store_test_support.hpp"\n'}
        self.assert_passes(files=files)

    def test_only_tests_and_fuzz_targets_may_include_the_test_support_folder(self):
        support = {"test_support/peer_server.hpp": '#pragma once\n#include "core/text.hpp"\n',
                   "test_support/stand_in.hpp": '#pragma once\n#include "test_support/peer_server.hpp"\n'}
        cases = [
            ("a test file", {"src/store/store_test.cpp": '#include "test_support/stand_in.hpp"\n'}, []),
            ("a fuzz target", {"src/store/store_fuzz.cpp": '#include "test_support/peer_server.hpp"\n'}, []),
            ("an area's test helper", {"src/store/store_test_support.hpp":
                                       '#pragma once\n#include "test_support/peer_server.hpp"\n'}, []),
            ("a library source",
             {"src/store/store.cpp": '#include "store/store.hpp"\n#include "test_support/peer_server.hpp"\n'},
             ['src/store/store.cpp:2: "test_support/peer_server.hpp" is a test server or stand-in of '
              'test_support; library files of kelm_store may not include it']),
            ("a library header",
             {"src/api/api.hpp": '#pragma once\n#include "test_support/stand_in.hpp"\n'},
             ['src/api/api.hpp:2: "test_support/stand_in.hpp" is a test server or stand-in of '
              'test_support; library files of kelm_api may not include it']),
        ]
        for name, changed, expected in cases:
            with self.subTest(name):
                files = {**BASE_FILES, **support, **changed}
                if expected:
                    self.assert_findings(expected, files=files, support=True)
                else:
                    self.assert_passes(files=files, support=True)

    def test_a_deps_cycle_is_printed(self):
        areas = [area("core", ["api"]), area("testkit", ["core"]), area("store", ["core"]),
                 area("api", ["core", "store"], ["testkit"])]
        status, lines = self.run_check(areas=areas)
        self.assertEqual(status, 1)
        self.assertIn("DEPS cycle: kelm_api -> kelm_core -> kelm_api", lines)
        self.assertIn("DEPS cycle: kelm_api -> kelm_store -> kelm_core -> kelm_api", lines)
        self.assertIn("kelm_core: DEPS names kelm_api, which is declared after it "
                      "(areas are declared in dependency order)", lines)

    def test_deps_must_name_known_libraries_declared_before(self):
        areas = [area("core", ["gone"]), area("testkit", ["core"]),
                 area("store", ["core"], ["missing"]), area("api", ["core", "store"], ["testkit"])]
        self.assert_findings(["kelm_core: DEPS names kelm_gone, which is no library of this build",
                              "kelm_store: TEST_DEPS names kelm_missing, which is no library of this build"],
                             areas=areas)
        self.assert_findings(["kelm_missing: its folder src/missing does not exist"],
                             areas=BASE_AREAS + [area("missing", ["core"])])

    def test_a_generated_header_belongs_to_the_target_that_generates_its_code(self):
        files = {**BASE_FILES,
                 "src/store/store.cpp": '#include "store/store.hpp"\n#include "store/roots.hpp"\n'}
        targets = BASE_TARGETS + [{"kind": "target", "name": "kelm_roots", "sources": [], "deps": []}]
        generated = [("store/roots.hpp", "kelm_roots")]
        self.assert_findings(['src/store/store.cpp:2: "store/roots.hpp" belongs to kelm_roots; '
                              'kelm_store does not list it in DEPS'],
                             files=files, targets=targets, generated=generated)
        self.assert_passes(files=files, targets=targets, generated=generated,
                           areas=replace_area(BASE_AREAS, area("store", ["core", "roots"])))

    def test_a_target_owns_the_loose_headers_it_includes_and_links_the_rest(self):
        files = {**BASE_FILES,
                 "tools/server.cpp": '#include "loop.hpp"\n',
                 "tools/loop.hpp": '#pragma once\n#include "api/api.hpp"\n#include "store/store.hpp"\n'}
        server = {"kind": "target", "name": "kelm_server", "sources": ["tools/server.cpp"], "deps": ["kelm_api"]}
        self.assert_findings(['tools/loop.hpp:3: "store/store.hpp" belongs to kelm_store; '
                              'kelm_server does not link it'],
                             files=files, targets=BASE_TARGETS + [server])
        self.assert_passes(files=files, targets=BASE_TARGETS + [dict(server, deps=["kelm_api", "kelm_store"])])

    def test_a_target_compiling_an_area_source_may_include_its_header(self):
        files = {**BASE_FILES, "tools/embed.cpp": '#include "store/store.hpp"\n'}
        tool = {"kind": "target", "name": "kelm_embed", "sources": ["tools/embed.cpp"], "deps": []}
        self.assert_findings(['tools/embed.cpp:1: "store/store.hpp" belongs to kelm_store; '
                              'kelm_embed does not link it'],
                             files=files, targets=BASE_TARGETS + [tool])
        self.assert_passes(files=files,
                           targets=BASE_TARGETS + [dict(tool, sources=["tools/embed.cpp", "src/store/store.cpp"])])

    def test_unused_lists_declared_libraries_nothing_includes_without_failing(self):
        areas = replace_area(BASE_AREAS, area("api", ["core", "store", "testkit"], ["core"]))
        status, lines = self.run_check(areas=areas, extra=["--unused"])
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertEqual(lines[:-1], ["unused: kelm_api: DEPS kelm_testkit is included only by tests "
                                      "(TEST_DEPS would do)",
                                      "unused: kelm_api: TEST_DEPS kelm_core is included by no test"])


if __name__ == "__main__":
    unittest.main()
