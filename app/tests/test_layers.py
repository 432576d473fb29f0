"""How the application's C++ sources depend on each other: the shell (app/src/shell/) is used by
the session code and never reaches back into it, directly or through another file."""

import os
import re
import unittest

SOURCE = os.environ.get("LUMAREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
APP_SRC = os.path.join(SOURCE, "app", "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def unit_of(path):
    """The shell is one unit; every other source is its own, a header and its .cpp together."""
    rel = os.path.relpath(path, APP_SRC)
    return "shell" if rel.startswith("shell" + os.sep) else os.path.splitext(rel)[0]


def dependencies():
    edges = {}
    for root, _, names in os.walk(APP_SRC):
        for name in names:
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(root, name)
            unit = unit_of(path)
            edges.setdefault(unit, set())
            with open(path, encoding="utf-8") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    for base in (root, APP_SRC):  # as the compiler looks: beside the file, then src/
                        target = os.path.join(base, m.group(1))
                        if os.path.exists(target):
                            if unit_of(target) != unit:
                                edges[unit].add(unit_of(target))
                            break
    return edges


def reaches(edges, start):
    seen, todo = set(), [start]
    while todo:
        for nxt in edges.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


class Layers(unittest.TestCase):
    def test_the_shell_never_reaches_back_into_what_uses_it(self):
        edges = dependencies()
        self.assertIn("shell", edges)
        self.assertIn("shell", edges["session"], "the session code shows its windows through the shell")
        back = sorted(u for u in edges if u != "shell" and "shell" in reaches(edges, u) and u in reaches(edges, "shell"))
        self.assertEqual(back, [], "these units and the shell include each other: " + ", ".join(back))


if __name__ == "__main__":
    unittest.main()
