#!/usr/bin/env python3
"""The floors of the tree: each folder includes only itself and the floors below.

Every translation unit of the build is read from compile_commands.json with its
own include path; its #include lines, and those of every header they reach,
are resolved as the compiler would (a quoted name first beside the including
file), and the folder of the file each one lands in is judged against FOLDERS.
A translation unit may not have a higher floor's folder on its include path
either: what is not on the path cannot be included by accident.

  floors_test.py <source dir> <build dir>   check the tree
  floors_test.py --self-test                 check the checker on small trees
"""

import json
import os
import re
import shlex
import sys
import tempfile
import unittest

# The floors from the ground up; the longest matching folder decides a file's
# floor. Files on no floor (tests/, scripts/) are not judged, but what they
# reach is. tests/ is no floor's: nothing that ships, no tool and no benchmark
# may include from it or have it on its include path.
FOLDERS = [
    "common/",
    "compat/",
    "zolvex/core/",
    "zolvex/pipeline/",
    "zolvex/calibration/",
    "zolvex/application/",
    "zolvex/api/",
    "headTracking/common/",
    "headTracking/engine/",
    "headTracking/service/proto/",
    "headTracking/service/windows/",
    "headTracking/service/server/",
    "tools/",
    "bench/",
]
# Side by side on the top floor.
SAME_FLOOR = {"bench/": "tools/"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def floor_of(relative):
    """The index of the floor a source-relative path stands on, or None."""
    best = None
    for folder in FOLDERS:
        if relative.startswith(folder) and (best is None or len(folder) > len(best)):
            best = folder
    if best is None:
        return None
    return FOLDERS.index(SAME_FLOOR.get(best, best))


def may_include(floor, relative):
    """Whether a file on that floor may include the file at relative."""
    target = floor_of(relative)
    return target is not None and target <= floor


def is_tests(relative):
    return relative == "tests" or relative.startswith("tests/")


class Tree:
    """Maps paths of the source and build trees to source-relative names."""

    def __init__(self, source, build):
        self.source = os.path.realpath(source)
        self.build = os.path.realpath(build)

    def relative(self, path):
        path = os.path.realpath(path)
        # Generated files stand for the source folder they mirror.
        if path.startswith(self.build + os.sep):
            rel = os.path.relpath(path, self.build)
            return rel[len("generated/"):] if rel.startswith("generated/") else rel
        if path.startswith(self.source + os.sep):
            return os.path.relpath(path, self.source)
        return None


def include_path(command, directory):
    """The quote-only and the general include folders of one compile command."""
    args = shlex.split(command)
    quote, general = [], []
    i = 0
    while i < len(args):
        arg = args[i]
        for flag, target in (("-iquote", quote), ("-isystem", general), ("-I", general)):
            if arg == flag and i + 1 < len(args):
                target.append(args[i + 1])
                i += 1
                break
            if arg.startswith(flag) and len(arg) > len(flag):
                target.append(arg[len(flag):])
                break
        i += 1
    absolute = lambda dirs: tuple(os.path.normpath(os.path.join(directory, d)) for d in dirs)
    return absolute(quote), absolute(general)


def output_of(command, directory):
    """The object file a compile command writes, or None."""
    args = shlex.split(command)
    for flag, value in zip(args, args[1:]):
        if flag == "-o":
            return os.path.normpath(os.path.join(directory, value))
    return None


def includes_of(path, cache={}):
    if path not in cache:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                cache[path] = INCLUDE.findall(f.read())
        except OSError:
            cache[path] = []
    return cache[path]


def resolve(name, quoted, includer, quote_dirs, general_dirs):
    dirs = ((os.path.dirname(includer),) + quote_dirs if quoted else ()) + general_dirs
    for d in dirs:
        candidate = os.path.join(d, name)
        if os.path.isfile(candidate):
            return os.path.normpath(candidate)
    return None


def check(tree, commands):
    """Every upward include and upward include folder, as readable lines."""
    faults = set()
    for entry in commands:
        unit = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        unit_rel = tree.relative(unit)
        if unit_rel is None:
            continue
        command = entry.get("command") or shlex.join(entry["arguments"])
        quote_dirs, general_dirs = include_path(command, entry["directory"])
        unit_floor = floor_of(unit_rel)
        # A test may compile a floor's source itself, with its own include
        # path; what that source includes is still judged below.
        output = output_of(command, entry["directory"])
        output_rel = tree.relative(output) if output else None
        for_a_test = output_rel is not None and is_tests(output_rel)
        if unit_floor is not None and not for_a_test:
            for d in quote_dirs + general_dirs:
                d_rel = tree.relative(d)
                d_floor = floor_of(d_rel + "/") if d_rel is not None else None
                if d_floor is not None and d_floor > unit_floor:
                    faults.add(f"{unit_rel}: {d_rel}/ is on its include path, above {FOLDERS[unit_floor]}")
                elif d_rel is not None and is_tests(d_rel):
                    faults.add(f"{unit_rel}: {d_rel}/ is on its include path, and tests/ is no floor's")
        seen = set()
        todo = [unit]
        while todo:
            includer = todo.pop()
            if includer in seen:
                continue
            seen.add(includer)
            includer_rel = tree.relative(includer)
            includer_floor = floor_of(includer_rel) if includer_rel is not None else None
            for kind, name in includes_of(includer):
                target = resolve(name, kind == '"', includer, quote_dirs, general_dirs)
                if target is None:
                    continue
                target_rel = tree.relative(target)
                if target_rel is None:
                    continue  # a system header
                todo.append(target)
                if includer_floor is None:
                    continue
                if not may_include(includer_floor, target_rel):
                    where = ("tests/ is no floor's" if is_tests(target_rel)
                             else f"above {FOLDERS[includer_floor]}")
                    faults.add(f"{includer_rel}: #include {kind}{name}{'>' if kind == '<' else kind} "
                               f"runs up to {target_rel} ({where})")
    return sorted(faults)


def main(source, build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    faults = check(Tree(source, build), commands)
    for fault in faults:
        print(fault)
    print(f"{len(commands)} compile commands read, {len(faults)} upward includes")
    return 1 if faults else 0


class CheckerTest(unittest.TestCase):
    """The checker on small trees: it must see what runs up, and only that."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.source = os.path.join(self.dir.name, "src")
        self.build = os.path.join(self.dir.name, "build")
        os.makedirs(self.build)

    def tearDown(self):
        self.dir.cleanup()

    def write(self, relative, text=""):
        path = os.path.join(self.source, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def faults(self, units, extra_dirs=(), output=None):
        flags = " ".join(f"-I{os.path.join(self.source, d)}" for d in ("",) + tuple(extra_dirs))
        out = f" -o {os.path.join(self.build, output)}" if output else ""
        commands = [{"directory": self.build, "file": os.path.join(self.source, u),
                     "command": f"c++ {flags}{out} -c {os.path.join(self.source, u)}"} for u in units]
        return check(Tree(self.source, self.build), commands)

    def test_includes_down_and_sideways_pass(self):
        self.write("zolvex/core/include/zolvex/zv_types.h")
        self.write("zolvex/core/types.h", '#include "zolvex/zv_types.h"\n')
        self.write("compat/zld/zld.h")
        self.write("zolvex/pipeline/stage.h", '#include "compat/zld/zld.h"\n#include "zolvex/core/types.h"\n')
        self.write("zolvex/pipeline/stage.cpp", '#include "stage.h"\n#include <vector>\n')
        self.assertEqual(self.faults(["zolvex/pipeline/stage.cpp"], ["zolvex/core/include"]), [])

    def test_upward_includes_fail_where_they_are_written(self):
        # Through a header, by a path beside the file, and by the include path.
        self.write("headTracking/common/types.h")
        self.write("zolvex/pipeline/stage.h")
        self.write("zolvex/api/include/zolvex/zolvex.h")
        self.write("tests/support/tempDir.h")
        self.write("common/plugin.h", '#include "headTracking/common/types.h"\n#include "tests/support/tempDir.h"\n')
        self.write("common/plugin.cpp", '#include "plugin.h"\n')
        self.write("zolvex/core/worker.cpp", '#include "../pipeline/stage.h"\n#include <zolvex/zolvex.h>\n')
        faults = self.faults(["common/plugin.cpp", "zolvex/core/worker.cpp"], ["zolvex/api/include"])
        self.assertEqual(len([f for f in faults if "runs up" in f]), 4, faults)
        self.assertTrue(any(f.startswith("common/plugin.h: ") for f in faults), faults)
        self.assertTrue(any("zolvex/core/worker.cpp: zolvex/api/include/ is on its include path" in f
                            for f in faults), faults)

    def test_no_floor_reaches_into_tests(self):
        # Not by name, not through a folder of tests/ on the include path:
        # the top floors (tools, benchmarks) no more than the others.
        self.write("tests/support/codec.h")
        self.write("compat/realsense/driver.cpp", '#include "tests/support/codec.h"\n')
        self.write("bench/engine/bench.cpp", '#include "codec.h"\n')
        self.write("tools/demo/demo.cpp", "#include <vector>\n")
        faults = self.faults(["compat/realsense/driver.cpp", "bench/engine/bench.cpp", "tools/demo/demo.cpp"],
                             ["tests/support"])
        self.assertEqual(sorted(f.split(":")[0] for f in faults),
                         ["bench/engine/bench.cpp", "bench/engine/bench.cpp", "compat/realsense/driver.cpp",
                          "compat/realsense/driver.cpp", "tools/demo/demo.cpp"], faults)

    def test_a_test_may_compile_a_floors_source_with_tests_on_its_path(self):
        # The test's include path is its own; the source's includes are not.
        self.write("tests/support/codec.h")
        self.write("compat/realsense/good.cpp", "#include <vector>\n")
        self.write("compat/realsense/bad.cpp", '#include "codec.h"\n')
        faults = self.faults(["compat/realsense/good.cpp", "compat/realsense/bad.cpp"], ["tests/support"],
                             output="tests/compat/CMakeFiles/t.dir/x.o")
        self.assertEqual([f.split(":")[0] for f in faults], ["compat/realsense/bad.cpp"], faults)

    def test_a_name_resolves_where_the_compiler_finds_it(self):
        # The quoted name beside the file wins over the include path.
        self.write("zolvex/core/image.h")
        self.write("zolvex/api/include/image.h")
        self.write("zolvex/core/image.cpp", '#include "image.h"\n')
        self.write("zolvex/core/other.cpp", "#include <image.h>\n")
        faults = self.faults(["zolvex/core/image.cpp", "zolvex/core/other.cpp"], ["zolvex/api/include"])
        self.assertEqual([f.split(":")[0] for f in faults if "runs up" in f], ["zolvex/core/other.cpp"])

    def test_generated_files_stand_in_the_folder_they_mirror(self):
        generated = os.path.join(self.build, "generated", "zolvex", "api")
        os.makedirs(generated)
        with open(os.path.join(generated, "keys.h"), "w"):
            pass
        self.write("zolvex/core/aes.cpp", '#include "zolvex/api/keys.h"\n')
        faults = self.faults(["zolvex/core/aes.cpp"], [os.path.join(self.build, "generated")])
        self.assertEqual(len(faults), 1, faults)

    def test_tests_may_include_anything_but_what_they_reach_is_judged(self):
        self.write("headTracking/engine/engine.h")
        self.write("zolvex/core/bad.h", '#include "headTracking/engine/engine.h"\n')
        self.write("tests/core_test.cpp", '#include "zolvex/core/bad.h"\n#include "headTracking/engine/engine.h"\n')
        faults = self.faults(["tests/core_test.cpp"])
        self.assertEqual([f.split(":")[0] for f in faults], ["zolvex/core/bad.h"])


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.argv[1:] = []
        unittest.main()
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
