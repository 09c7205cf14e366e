#!/usr/bin/python3
"""Runs the command blocks of README.md and docs/*.md marked for CI, as a
reader would: in page order, from the top folder of the tree, with build/ at
hand. A block is marked by the comment line just before its opening fence:

    <!-- ci -->                 every command must succeed
    <!-- ci expect: TEXT -->    ... and TEXT must be in the block's output

"/tmp/" in a block is a folder of this test, so parallel runs do not meet.
Also checks that the pages' relative links and their anchors lead somewhere.

Blocks that run scripts/netns-run.sh are run apart, with --netns: that run
exits with the skip code 77, giving its reason, where no private network
namespace can be made; the run without it leaves them out.

Environment: TARSIN_SOURCE_DIR (the tree), TARSIN_BUILD_DIR (its build)."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.environ.get("TARSIN_SOURCE_DIR", "."))
BUILD = os.path.abspath(os.environ.get("TARSIN_BUILD_DIR", os.path.join(SOURCE, "build")))
BLOCK_TIMEOUT = 180
MARK = re.compile(r"^<!-- ci(?: expect: (?P<expect>.*?))? -->$")
SHELL_INFO = {"", "sh", "bash", "shell", "console"}
SKIP_CODE = 77
NETNS_BLOCKS = False  # set by --netns


def pages():
    found = [os.path.join(SOURCE, "README.md")]
    found += sorted(glob.glob(os.path.join(SOURCE, "docs", "*.md")))
    return found


def marked_blocks(path):
    """(line number, expected text or None, block text) of each marked block;
    a mark that stands anywhere but just before a shell fence is an error."""
    with open(path, encoding="utf-8") as page:
        lines = page.read().split("\n")
    blocks = []
    inside = False
    for i, line in enumerate(lines):
        if line.startswith("```"):
            inside = not inside
            continue
        mark = None if inside else MARK.match(line.strip())
        if not mark:
            if not inside and line.strip().startswith("<!-- ci"):
                raise AssertionError(f"{path}:{i + 1}: malformed mark {line.strip()!r}")
            continue
        fence = lines[i + 1] if i + 1 < len(lines) else ""
        if not fence.startswith("```") or fence[3:].strip() not in SHELL_INFO:
            raise AssertionError(f"{path}:{i + 1}: a ci mark must stand just before a shell block's fence")
        end = next((j for j in range(i + 2, len(lines)) if lines[j].startswith("```")), None)
        if end is None:
            raise AssertionError(f"{path}:{i + 1}: the block never closes")
        blocks.append((i + 1, mark.group("expect"), "\n".join(lines[i + 2:end]) + "\n"))
    return blocks


def slug(heading):
    """The anchor a Markdown renderer gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as page:
        text = re.sub(r"^```.*?^```", "", page.read(), flags=re.S | re.M)
    return {slug(m.group(1)) for m in re.finditer(r"^#+\s+(.*)$", text, re.M)}


def namespaces_work():
    return any(subprocess.run(["unshare", *flags, "true"], capture_output=True).returncode == 0
               for flags in (["-n"], ["-rn"]))


def needs_netns(block):
    return "netns-run.sh" in block


class ReadmeBlocksTest(unittest.TestCase):
    def test_links_lead_somewhere(self):
        if NETNS_BLOCKS:
            self.skipTest("the run without --netns checks the links")
        for page in pages():
            with open(page, encoding="utf-8") as f:
                text = re.sub(r"^```.*?^```", "", f.read(), flags=re.S | re.M)
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                with self.subTest(page=os.path.relpath(page, SOURCE), link=target):
                    file, _, anchor = target.partition("#")
                    resolved = os.path.normpath(os.path.join(os.path.dirname(page), file)) if file else page
                    self.assertTrue(os.path.exists(resolved), f"{target}: no {resolved}")
                    if anchor and resolved.endswith(".md"):
                        self.assertIn(anchor, anchors(resolved))

    def test_marked_blocks_run(self):
        ran = 0
        with tempfile.TemporaryDirectory() as work:
            tree = os.path.join(work, "tree")
            scratch = os.path.join(work, "tmp")
            os.makedirs(tree)
            os.makedirs(scratch)
            # The tree as a reader has it, with this build as its build/.
            for name in os.listdir(SOURCE):
                if name not in ("build", ".git"):
                    os.symlink(os.path.join(SOURCE, name), os.path.join(tree, name))
            os.symlink(BUILD, os.path.join(tree, "build"))
            env = {k: v for k, v in os.environ.items() if not k.startswith(("THT_", "ZLD_", "ZV_", "TARSIN_"))}
            env["TMPDIR"] = scratch
            for page in pages():
                for line, expect, block in marked_blocks(page):
                    where = f"{os.path.relpath(page, SOURCE)}:{line}"
                    if needs_netns(block) != NETNS_BLOCKS:
                        continue
                    with self.subTest(block=where):
                        script = block.replace("/tmp/", scratch + "/")
                        try:
                            run = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=tree, env=env,
                                                 capture_output=True, text=True, timeout=BLOCK_TIMEOUT,
                                                 stdin=subprocess.DEVNULL)
                        except subprocess.TimeoutExpired as e:
                            self.fail(f"{where}: still running after {BLOCK_TIMEOUT} s\n{e.stdout}\n{e.stderr}")
                        output = run.stdout + run.stderr
                        print(f"--- {where}: exit {run.returncode}\n{output[-3000:]}")
                        self.assertEqual(run.returncode, 0, f"{where} failed:\n{script}\n{output[-3000:]}")
                        if expect is not None:
                            self.assertIn(expect, output, f"{where}: no {expect!r} in its output")
                        ran += 1
            shutil.rmtree(scratch, ignore_errors=True)
        self.assertGreater(ran, 0, "no marked block ran")


if __name__ == "__main__":
    if "--netns" in sys.argv:
        sys.argv.remove("--netns")
        NETNS_BLOCKS = True
        if not namespaces_work():
            print("skipped: no private network namespace can be made here (unshare -n and unshare -rn failed)")
            sys.exit(SKIP_CODE)
    unittest.main()
