#!/usr/bin/env python3
"""Drives qvpack and qvsync end to end: a test PKI, three versions of a container made from real
files of this machine, their deltas and a manifest, served over http from 127.0.0.1, and local
copies brought up to date through `qvsync update`, with deltas missing, corrupted or signed by a
stranger, and the whole file as the fallback.

    tools_end_to_end_test.py QVPACK QVSYNC
"""
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

QVPACK = QVSYNC = None
KEY = "app"


def run(*args, env=None, check=True):
    proc = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env, timeout=300)
    if check and proc.returncode != 0:
        raise AssertionError(f"{args[0]} {' '.join(map(str, args[1:]))} failed ({proc.returncode}):\n"
                             f"{proc.stdout}\n{proc.stderr}")
    return proc


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def real_files():
    """Files every Debian machine with python3 has: the interpreter's own modules."""
    lib = os.path.dirname(os.__file__)
    names = ["os.py", "json/__init__.py", "json/decoder.py", "json/encoder.py", "argparse.py",
             "textwrap.py", "string.py", "shutil.py"]
    return {n: os.path.join(lib, n) for n in names if os.path.isfile(os.path.join(lib, n))}


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class ToolsEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qvtools-")
        r = cls.root
        cls.env = dict(os.environ, QV_TRUSTED_ROOTS=os.path.join(r, "pki", "root.pem"),
                       XDG_STATE_HOME=os.path.join(r, "state"))
        run(QVPACK, "pki", os.path.join(r, "pki"), env=cls.env)
        run(QVPACK, "pki", os.path.join(r, "stranger"), env=cls.env)
        signer = ["--key", os.path.join(r, "pki", "signer.key"), "--cert", os.path.join(r, "pki", "signer.pem")]
        cls.signer = signer
        files = real_files()
        names = sorted(files)
        # v1: the first six files; v2: one changed, one gone, one new; v3: more changes.
        versions = {
            1: {n: read(files[n]) for n in names[:6]},
        }
        v2 = dict(versions[1])
        v2[names[0]] = v2[names[0]] + b"\n# changed in version 2\n"
        del v2[names[1]]
        v2[names[6]] = read(files[names[6]])
        versions[2] = v2
        v3 = dict(v2)
        v3[names[2]] = v3[names[2]].replace(b"def ", b"def  ", 3)
        v3["data/" + names[3].replace("/", "_")] = v3.pop(names[3])
        versions[3] = v3
        cls.containers = {}
        for v, content in versions.items():
            src = os.path.join(r, f"src{v}")
            for name, data in content.items():
                os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
                with open(os.path.join(src, name), "wb") as f:
                    f.write(data)
            out = os.path.join(r, f"app-{v}.qvc")
            run(QVPACK, "container", src, out, "--version", f"{v}.0", *signer, "--opaque", "json/*", env=cls.env)
            cls.containers[v] = out
        cls.published = os.path.join(r, "published")
        run(QVPACK, "chain", cls.containers[1], cls.containers[2], cls.containers[3], "--out-dir", cls.published,
            "--prefix", "app", *signer, env=cls.env)
        shutil.copy(cls.containers[3], os.path.join(cls.published, "app-3.qvc"))
        cls.delta12 = "app-1.0-to-2.0.qvd"
        cls.delta23 = "app-2.0-to-3.0.qvd"
        for d in (cls.delta12, cls.delta23):
            assert os.path.isfile(os.path.join(cls.published, d)), d
        # The same step signed by a key whose root the host does not trust.
        stranger = ["--key", os.path.join(r, "stranger", "signer.key"),
                    "--cert", os.path.join(r, "stranger", "signer.pem")]
        cls.stranger_delta = os.path.join(r, "stranger-1-2.qvd")
        # Its proof opens the delta and the result, signed by the publisher, so it trusts both.
        both = os.path.join(r, "both-roots.pem")
        with open(both, "w") as out:
            for who in ("pki", "stranger"):
                out.write(read(os.path.join(r, who, "root.pem")).decode())
        run(QVPACK, "--trust", both, "delta", cls.containers[1],
            cls.containers[2], cls.stranger_delta, *stranger, env=cls.env)

        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=None))
        cls.serve_dir = os.path.join(r, "serve")
        cls.server.RequestHandlerClass = functools.partial(Quiet, directory=cls.serve_dir)
        cls.base = f"http://127.0.0.1:{cls.server.server_address[1]}/"
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()
        cls.manifest = os.path.join(r, "manifest.xml")
        cls.write_manifest(cls.manifest, cls.published)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        shutil.rmtree(self.serve_dir, ignore_errors=True)
        shutil.copytree(self.published, self.serve_dir)
        shutil.copy(self.manifest, os.path.join(self.serve_dir, "manifest.xml"))
        self.local = tempfile.mkdtemp(prefix="local-", dir=self.root)

    def qvsync(self, *args, check=False):
        return run(QVSYNC, "--manifest", self.base + "manifest.xml", "--dir", self.local, *args,
                   env=self.env, check=check)

    def status(self):
        proc = self.qvsync("--json", "status", check=True)
        return json.loads(proc.stdout)["files"][0]

    def local_version(self):
        return self.status()["localVersion"]

    def test_update_cases(self):
        def flip(name):
            path = os.path.join(self.serve_dir, name)
            data = bytearray(read(path))
            data[len(data) // 2] ^= 0x5A
            write(path, data)

        cases = [
            # name, local start, change to what is served, expected way, stderr must hold
            ("chain of two deltas", 1, None, "deltas applied", None),
            ("one delta from version 2", 2, None, "deltas applied", None),
            ("no local copy", None, None, "whole file", None),
            ("damaged local copy", 2, lambda: self._corrupt_local(), "whole file", None),
            ("second delta missing", 1, lambda: os.remove(os.path.join(self.serve_dir, self.delta23)),
             "whole file", "HTTP status 404"),
            ("first delta corrupted", 1, lambda: flip(self.delta12), "whole file", "is refused"),
            ("delta of an untrusted signer, its size in the manifest", 1, self._serve_stranger_delta,
             "whole file", "Signing certificate validation failed"),
            ("delta named like the local copy", 1, self._serve_delta_named_like_the_copy,
             "whole file", "would overwrite a local copy"),
        ]
        for name, start, change, way, warning in cases:
            with self.subTest(name):
                self.setUp()
                if start:
                    shutil.copy(self.containers[start], os.path.join(self.local, "app.qvc"))
                if change:
                    change()
                before = self.status()
                self.assertFalse(before["current"])
                proc = self.qvsync("update")
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertIn(way, proc.stdout)
                if warning:
                    self.assertIn(warning, proc.stderr)
                    self.assertIn("falling back to the whole file", proc.stderr)
                else:
                    self.assertEqual(proc.stderr, "")
                after = self.status()
                self.assertTrue(after["current"])
                self.assertEqual(after["localVersion"], "3.0")
                # Nothing left beside the local copy: no partial downloads, no delta files (the
                # library keeps its lock file, by design).
                self.assertEqual(set(os.listdir(self.local)) - {".app.qvc.lock"}, {"app.qvc"})
                self.assertEqual(self.qvsync("verify").returncode, 0)

    def test_nothing_usable_leaves_the_local_copy(self):
        cases = [
            ("whole file corrupted, delta missing",
             lambda: (os.remove(os.path.join(self.serve_dir, self.delta23)), self._corrupt("app-3.qvc"))),
            ("whole file missing, delta corrupted",
             lambda: (self._corrupt(self.delta12), os.remove(os.path.join(self.serve_dir, "app-3.qvc")))),
        ]
        for name, change in cases:
            with self.subTest(name):
                self.setUp()
                shutil.copy(self.containers[1], os.path.join(self.local, "app.qvc"))
                change()
                proc = self.qvsync("update")
                self.assertEqual(proc.returncode, 1)
                last = proc.stderr.strip().splitlines()[-1]
                self.assertTrue(last.startswith("qvsync: "), proc.stderr)
                self.assertEqual(self.local_version(), "1.0")
                self.assertEqual(read(os.path.join(self.local, "app.qvc")), read(self.containers[1]))
                self.assertEqual(os.listdir(self.local), ["app.qvc"])

    def _corrupt_local(self):
        path = os.path.join(self.local, "app.qvc")
        data = bytearray(read(path))
        data[len(data) // 2] ^= 0x5A
        write(path, data)
        self.assertIsNotNone(self.status()["localError"])

    def _serve_delta_named_like_the_copy(self):
        shutil.copy(os.path.join(self.serve_dir, self.delta12), os.path.join(self.serve_dir, "app.qvc"))
        run(QVPACK, "manifest", "write", os.path.join(self.serve_dir, "manifest.xml"), "--key", KEY,
            "--name", "app.qvc", "--file", os.path.join(self.serve_dir, "app-3.qvc"), "--base-uri", self.base,
            "--delta", os.path.join(self.serve_dir, self.delta12) + "=" + self.base + "app.qvc",
            "--delta", os.path.join(self.serve_dir, self.delta23), env=self.env)

    def _serve_stranger_delta(self):
        shutil.copy(self.stranger_delta, os.path.join(self.serve_dir, self.delta12))
        self.write_manifest(os.path.join(self.serve_dir, "manifest.xml"), self.serve_dir)

    @classmethod
    def write_manifest(cls, path, folder):
        run(QVPACK, "manifest", "write", path, "--key", KEY, "--name", "app.qvc",
            "--file", os.path.join(folder, "app-3.qvc"), "--base-uri", cls.base,
            "--delta", os.path.join(folder, cls.delta12), "--delta", os.path.join(folder, cls.delta23), env=cls.env)

    def _corrupt(self, name):
        path = os.path.join(self.serve_dir, name)
        data = bytearray(read(path))
        data[len(data) // 3] ^= 0x5A
        write(path, data)

    def test_left_over_working_file_is_reported_with_the_fix(self):
        shutil.copy(self.containers[1], os.path.join(self.local, "app.qvc"))
        working = os.path.join(self.local, "app_3.0.zip")
        write(working, b"left over")
        self.assertEqual(self.status()["leftOverWorkingFile"], working)
        proc = self.qvsync("update")
        self.assertEqual(proc.returncode, 1)
        self.assertIn(f"rm -- '{working}'", proc.stderr)
        self.assertEqual(self.local_version(), "1.0")
        os.remove(working)
        self.assertEqual(self.qvsync("update").returncode, 0)
        self.assertEqual(self.local_version(), "3.0")

    def test_status_json_fields(self):
        shutil.copy(self.containers[2], os.path.join(self.local, "app.qvc"))
        doc = json.loads(self.qvsync("--json", "status", check=True).stdout)
        self.assertEqual(doc["manifest"], self.base + "manifest.xml")
        self.assertEqual(doc["localFilesPath"], self.local)
        f = doc["files"][0]
        expected = {
            "key": KEY, "name": "app.qvc", "path": os.path.join(self.local, "app.qvc"),
            "type": "VersionedContainer", "exists": True, "localVersion": "2.0", "localError": None,
            "manifestVersion": "3.0",
            "current": False, "action": "deltas", "downloadUri": self.base + "app-3.qvc",
            "wholeFileSize": os.path.getsize(os.path.join(self.published, "app-3.qvc")),
            "deltaDownloadSize": os.path.getsize(os.path.join(self.published, self.delta23)),
            "deltas": [{"uri": self.base + self.delta23,
                        "size": os.path.getsize(os.path.join(self.published, self.delta23))}],
            "leftOverWorkingFile": None, "error": None,
        }
        self.assertEqual(f, expected)

    def test_verify_refuses_a_tampered_copy(self):
        path = os.path.join(self.local, "app.qvc")
        shutil.copy(self.containers[3], path)
        self.assertEqual(self.qvsync("verify").returncode, 0)
        data = bytearray(read(path))
        data[len(data) // 2] ^= 0x5A
        write(path, data)
        proc = self.qvsync("--json", "verify")
        self.assertEqual(proc.returncode, 1)
        self.assertFalse(json.loads(proc.stdout)["files"][0]["valid"])

    def test_publisher_checks(self):
        proc = run(QVPACK, "manifest", "check", self.manifest, "--dir", self.published, env=self.env)
        self.assertIn("No problems found.", proc.stdout)
        self.assertNotIn("not checked", proc.stdout)
        # A delta that does not belong: the check names the mismatch and fails.
        bad = os.path.join(self.root, "bad-published")
        shutil.rmtree(bad, ignore_errors=True)
        shutil.copytree(self.published, bad)
        shutil.copy(os.path.join(bad, self.delta12), os.path.join(bad, self.delta23))
        proc = run(QVPACK, "manifest", "check", self.manifest, "--dir", bad, env=self.env, check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("leads from 1.0 to 2.0", proc.stdout)
        delta = json.loads(run(QVPACK, "inspect", "--json", os.path.join(self.published, self.delta23),
                               env=self.env).stdout)
        self.assertEqual((delta["kind"], delta["changeSet"]["fromVersion"], delta["changeSet"]["toVersion"]),
                         ("container", "2.0", "3.0"))
        self.assertTrue(delta["signer"]["trusted"])
        self.assertTrue(delta["changeSet"]["renames"] or delta["changeSet"]["adds"])

    def test_command_line_conventions(self):
        cases = [
            ([QVPACK, "--help"], 0), ([QVPACK, "--version"], 0), ([QVPACK, "frobnicate"], 2),
            ([QVPACK, "inspect", os.path.join(self.root, "nothing-here")], 1),
            ([QVSYNC, "--help"], 0), ([QVSYNC, "--version"], 0),
            ([QVSYNC, "--manifest", self.manifest, "--dir", self.local, "frobnicate"], 2),
            ([QVSYNC, "--manifest", os.path.join(self.root, "nothing.xml"), "--dir", self.local, "status"], 1),
        ]
        for args, code in cases:
            with self.subTest(args[1:]):
                proc = run(*args, env=self.env, check=False)
                self.assertEqual(proc.returncode, code, proc.stderr)
                if code:
                    self.assertEqual(len(proc.stderr.strip().splitlines()), 1, proc.stderr)
                else:
                    self.assertTrue(proc.stdout)


if __name__ == "__main__":
    QVPACK, QVSYNC = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
