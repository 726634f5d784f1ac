#!/usr/bin/env python3
"""The include-order check on small planted trees, and on a copy of the real src/ with one
planted back-edge.

Usage: include_order_test.py <source tree root>
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_order  # noqa: E402

ROOT = None

DOC = """# Architecture

```floors
main.cpp         the entry
top              the program
middle, side     two folders of one floor
base             the floor everything stands on
```

```back-edges
{back_edges}
```
"""


class PlantedTree(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.src = os.path.join(self.dir, "src")
        for folder in ("top", "middle", "middle/sub", "side", "base"):
            os.makedirs(os.path.join(self.src, folder))
        self.write("main.cpp", '#include "top/t.hpp"\n')
        self.write("top/t.hpp", '#include "middle/m.hpp"\n#include "side/s.hpp"\n')
        self.write("middle/m.hpp", '#include "base/b.hpp"\n#include <vector>\n')
        self.write("middle/sub/inner.cpp", '#include "middle/m.hpp"\n')
        self.write("middle/sub/near.cpp", '#include "inner.hpp"\n')
        self.write("middle/sub/inner.hpp", "")
        self.write("side/s.hpp", '#include "base/b.hpp"\n')
        self.write("base/b.hpp", '#include <unicode/uchar.h>\n#include "fmt/format.h"\n')
        self.back_edges = ""

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, rel, text):
        with open(os.path.join(self.src, rel), "w", encoding="utf-8") as f:
            f.write(text)

    def faults(self):
        doc = os.path.join(self.dir, "ARCHITECTURE.md")
        with open(doc, "w", encoding="utf-8") as f:
            f.write(DOC.format(back_edges=self.back_edges))
        return include_order.check(self.src, doc)

    def test_includes_that_point_down_pass(self):
        self.assertEqual(self.faults(), [])

    def test_each_way_of_reaching_up_or_across_is_found(self):
        cases = [
            ("base/b.hpp", '#include "top/t.hpp"\n', "src/base/b.hpp:1: base includes top/t.hpp"),
            ("base/b.hpp", "  #  include <middle/m.hpp>\n",
             "src/base/b.hpp:1: base includes middle/m.hpp"),
            ("middle/m.hpp", '#include "side/s.hpp"\n',
             "src/middle/m.hpp:1: middle includes side/s.hpp, which is on its own floor"),
            ("base/b.hpp", '#include "top/generated.hpp"\n',
             "src/base/b.hpp:1: base includes top/generated.hpp, which is on a higher floor"),
            ("middle/sub/inner.cpp", '#include "../m.hpp"\n',
             "src/middle/sub/inner.cpp:1: \"../m.hpp\" climbs"),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel, text=text):
                self.tearDown()
                self.setUp()
                self.write(rel, text)
                faults = self.faults()
                self.assertEqual(len(faults), 1, faults)
                self.assertTrue(faults[0].startswith(expected), faults[0])

    def test_listed_back_edges_pass_and_stale_ones_fail(self):
        self.write("base/b.hpp", '#include "top/t.hpp"\n')
        self.back_edges = "base/b.hpp -> top/t.hpp"
        self.assertEqual(self.faults(), [])
        self.write("base/b.hpp", "")
        self.assertEqual(self.faults(), [
            "back-edges: src/base/b.hpp no longer includes top/t.hpp; remove the line from "
            "ARCHITECTURE.md"])

    def test_every_folder_stands_on_a_floor_and_every_floor_exists(self):
        os.makedirs(os.path.join(self.src, "attic"))
        shutil.rmtree(os.path.join(self.src, "side"))
        self.write("top/t.hpp", "")
        self.assertEqual(self.faults(), [
            "src/attic is on no floor of ARCHITECTURE.md",
            "ARCHITECTURE.md names side on a floor, but src/ has no side"])


class RealTree(unittest.TestCase):
    def test_the_real_order_refuses_a_planted_back_edge(self):
        doc = os.path.join(ROOT, "docs", "ARCHITECTURE.md")
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            shutil.copytree(os.path.join(ROOT, "src"), src)
            self.assertEqual(include_order.check(src, doc), [])
            # The lowest floor above the platform layer reaching the top one.
            with open(os.path.join(src, "app", "log.cpp"), "a", encoding="utf-8") as f:
                f.write('#include "commands/router.hpp"\n')
            faults = include_order.check(src, doc)
            self.assertEqual(len(faults), 1, faults)
            self.assertIn("src/app/log.cpp:", faults[0])
            self.assertIn("app includes commands/router.hpp, which is on a higher floor",
                          faults[0])


if __name__ == "__main__":
    ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
