#!/usr/bin/env python3
"""The files that install beside the tools: the systemd units pass `systemd-analyze verify` and
their command line parses, bash completion completes, and the manual pages render cleanly.

    share_test.py --qvsync QVSYNC --units DIR --completions DIR --man "PAGE;PAGE"
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=60, **kwargs)


class SystemdUnits(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qvunits-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        with open(os.path.join(ARGS.units, "qvsync@.service")) as f:
            self.service = f.read()

    def exec_start(self):
        line = next(l for l in self.service.splitlines() if l.startswith("ExecStart="))
        return shlex.split(line[len("ExecStart="):])

    def test_units_verify(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        # An instance of the template, running the program of this build.
        program = self.exec_start()[0]
        with open(os.path.join(self.dir, "qvsync@example.service"), "w") as f:
            f.write(self.service.replace(program, ARGS.qvsync))
        shutil.copy(os.path.join(os.path.dirname(__file__), "systemd", "qvsync@.timer"),
                    os.path.join(self.dir, "qvsync@example.timer"))
        proc = run(analyze, "verify", "--man=no", os.path.join(self.dir, "qvsync@example.service"),
                   os.path.join(self.dir, "qvsync@example.timer"))
        problems = [l for l in (proc.stdout + proc.stderr).splitlines() if "qvsync@" in l]
        self.assertEqual((proc.returncode, problems), (0, []), proc.stdout + proc.stderr)

    def test_its_command_line_parses(self):
        args = self.exec_start()
        self.assertEqual(args[-1], "update")
        values = {"${QVSYNC_MANIFEST}": os.path.join(self.dir, "none.xml"),
                  "${QVSYNC_CONFIG}": os.path.join(self.dir, "none.config"), "$QVSYNC_OPTIONS": None}
        line = [ARGS.qvsync] + [values.get(a, a) for a in args[1:] if values.get(a, a) is not None]
        proc = run(*line)
        # A missing configuration is a failure of the work, not of the command line.
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("no configuration file", proc.stderr)


class BashCompletion(unittest.TestCase):
    def complete(self, tool, words):
        """What completing the last word of words offers."""
        script = (f"source {shlex.quote(os.path.join(ARGS.completions, tool))}\n"
                  f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})\n"
                  f"COMP_CWORD={len(words) - 1}\n"
                  f"_{tool}\n"
                  'printf "%s\\n" "${COMPREPLY[@]}"\n')
        # Completing keys runs qvsync, whose trace log then stays in the scratch folder.
        proc = run("bash", "--norc", "-c", script, cwd=self.dir, env=dict(os.environ, XDG_STATE_HOME=self.dir))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return sorted(w for w in proc.stdout.splitlines() if w)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qvcompletion-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.makedirs(os.path.join(self.dir, "files"))
        with open(os.path.join(self.dir, "m.xml"), "w") as f:
            f.write('<manifest schemaVersion="1.0" timestamp="2024-01-01T00:00:00Z"><files>'
                    '<file key="alpha" name="a.qvc" type="VersionedContainer" version="1.0" '
                    'dateTime="2024-01-01T00:00:00Z" size="1" downloadUri="https://h/a.qvc"/>'
                    '<file key="beta" name="b.qvc" type="VersionedContainer" version="1.0" '
                    'dateTime="2024-01-01T00:00:00Z" size="1" downloadUri="https://h/b.qvc"/></files></manifest>')

    def test_completions(self):
        q = [ARGS.qvsync, "--manifest", "m.xml", "--dir", "files"]
        cases = [
            ("qvsync", ["qvsync", "up"], ["update"]),
            ("qvsync", ["qvsync", "--dir", "x", ""],
             ["apply", "clean", "list", "reset-freshness", "status", "update", "verify"]),
            ("qvsync", ["qvsync", "--req"], ["--require-signed-manifest"]),
            ("qvsync", ["qvsync", "--manifest-t"], ["--manifest-trust"]),
            ("qvsync", ["qvsync", "--manifest-trust", "fi"], ["files"]),
            ("qvsync", q + ["reset-freshness", ""], []),
            ("qvsync", ["qvsync", "--prefer", ""], ["auto", "deltas", "whole"]),
            ("qvsync", ["qvsync", "--dr"], ["--dry-run"]),
            ("qvsync", ["qvsync", "--dir", "fi"], ["files"]),
            ("qvsync", q + ["update", ""], ["alpha", "beta"]),
            ("qvsync", q + ["status", "b"], ["beta"]),
            ("qvsync", q + ["list", ""], []),
            ("qvpack", ["qvpack", "ch"], ["chain"]),
            ("qvpack", ["qvpack", "manifest", ""], ["check", "entry", "sign", "write"]),
            ("qvpack", ["qvpack", "chain", "--out"], ["--out-dir"]),
            ("qvpatch", ["qvpatch", "ap"], ["apply"]),
            ("qvpatch", ["qvpatch", "apply", "fi"], ["files"]),
            ("qvpatch", ["qvpatch", "apply", "a", "b", "c", ""], []),
        ]
        for tool, words, expected in cases:
            with self.subTest(" ".join(words[1:])):
                self.assertEqual(self.complete(tool, words), expected)


class ManualPages(unittest.TestCase):
    def test_pages_render_without_warnings(self):
        pages = [p for p in ARGS.man.split(";") if p]
        if not pages:
            self.skipTest("the manual pages were not made (QV_MAN=OFF)")
        groff = shutil.which("groff")
        for page in pages:
            with self.subTest(os.path.basename(page)):
                with open(page) as f:
                    text = f.read()
                for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES"):
                    self.assertRegex(text, rf'\.SH "?{section}"?', section)
                if os.path.basename(page) == "qvsync.1":
                    for command in ("list", "status", "verify", "update", "apply", "clean", "reset-freshness"):
                        self.assertRegex(text, rf"\b{command}\b")
                    self.assertIn("100", text)
                if groff:
                    proc = run(groff, "-man", "-Tutf8", "-ww", "-z", page)
                    self.assertEqual((proc.returncode, proc.stderr), (0, ""))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvsync", required=True)
    parser.add_argument("--units", required=True)
    parser.add_argument("--completions", required=True)
    parser.add_argument("--man", default="")
    ARGS, rest = parser.parse_known_args()
    ARGS.qvsync = os.path.abspath(ARGS.qvsync)
    ARGS.completions = os.path.abspath(ARGS.completions)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
