#!/usr/bin/env python3
"""Drives qvpack and qvsync end to end: a test PKI, versions of a container made from real files
of this machine, their deltas and manifests, served from 127.0.0.1 by a server of the test's own
that misbehaves on request, and local copies brought up to date through `qvsync update`.

    tools_end_to_end_test.py QVPACK QVSYNC
"""
import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

QVPACK = QVSYNC = None
KEY = "app"
LAST_MODIFIED = "Mon, 01 Jan 2024 00:00:00 GMT"


def run(*args, env=None, check=True, timeout=300):
    proc = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(f"{args[0]} {' '.join(map(str, args[1:]))} failed ({proc.returncode}):\n"
                             f"{proc.stdout}\n{proc.stderr}")
    return proc


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def real_files():
    """Files every Debian machine with python3 has: the interpreter's own modules."""
    lib = os.path.dirname(os.__file__)
    names = ["os.py", "json/__init__.py", "json/decoder.py", "json/encoder.py", "argparse.py",
             "textwrap.py", "string.py", "shutil.py"]
    return {n: os.path.join(lib, n) for n in names if os.path.isfile(os.path.join(lib, n))}


def snapshot(folder):
    """Every file under folder but the staging folder, with its bytes."""
    out = {}
    for name in os.listdir(folder):
        if name != ".qvsync":
            out[name] = read(os.path.join(folder, name))
    return out


class Hostile(http.server.BaseHTTPRequestHandler):
    """Serves the files of the server's folder with ranges and validators, unless a rule for the
    path says to misbehave: fail a few times, redirect, send raw bytes, announce another length,
    drip one byte a second, break off, stall half-way, or ignore ranges."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        srv = self.server
        path = urllib.parse.urlsplit(self.path).path.lstrip("/")
        with srv.lock:
            srv.requests.append((path, self.headers.get("Range"), self.headers.get("If-Range")))
            rule = srv.rules.get(path, {})
            count = srv.counts[path] = srv.counts.get(path, 0) + 1
        if "raw" in rule:
            self.wfile.write(rule["raw"])
            return
        if "redirect" in rule:
            self.send_response(302)
            self.send_header("Location", rule["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if count <= rule.get("fail_times", 0):
            self.send_error(rule.get("status", 503))
            return
        file = os.path.join(srv.folder, rule.get("file", path))
        if "data" not in rule and not os.path.isfile(file):
            self.send_error(404)
            return
        data = rule.get("data") or read(file)
        etag = '"%s"' % hashlib.sha1(data).hexdigest()[:16]
        start = 0
        wanted = self.headers.get("Range")
        if wanted and rule.get("ranges", True) and wanted.startswith("bytes=") and wanted.endswith("-"):
            if self.headers.get("If-Range") in (None, etag, LAST_MODIFIED):
                start = int(wanted[6:-1])
        body = data[start:]
        self.send_response(rule.get("answer", 206 if start else 200))
        if "length" in rule:
            if rule["length"] is not None:
                self.send_header("Content-Length", str(rule["length"]))
        else:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", LAST_MODIFIED)
        self.send_header("Accept-Ranges", "bytes")
        if start or "content_range" in rule:
            self.send_header("Content-Range", rule.get("content_range", f"bytes {start}-{len(data) - 1}/{len(data)}"))
        for name, value in rule.get("headers", []):
            self.send_header(name, value)
        self.end_headers()
        self.send_body(path, body, rule, count)

    def send_body(self, path, body, rule, count):
        try:
            if rule.get("slow"):
                for i in range(len(body)):
                    self.send_bytes(path, body[i:i + 1])
                    time.sleep(1)
                return
            if "stall_after" in rule:
                self.send_bytes(path, body[:rule["stall_after"]])
                rule["release"].wait(60)
                return
            if "cut_after" in rule and count <= rule.get("cut_times", 1):
                self.send_bytes(path, body[:rule["cut_after"]])
                return
            self.send_bytes(path, body + rule.get("extra", b""))
        except (BrokenPipeError, ConnectionResetError):
            pass

    def send_bytes(self, path, data):
        self.wfile.write(data)
        self.wfile.flush()
        with self.server.lock:
            self.server.sent[path] = self.server.sent.get(path, 0) + len(data)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, folder):
        super().__init__(("127.0.0.1", 0), Hostile)
        self.folder = folder
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.rules, self.counts, self.sent, self.requests = {}, {}, {}, []


class ToolsEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qvtools-")
        r = cls.root
        cls.env = dict(os.environ, QV_TRUSTED_ROOTS=os.path.join(r, "pki", "root.pem"),
                       QV_MANIFEST_ROOTS=os.path.join(r, "pki", "root.pem"), XDG_STATE_HOME=os.path.join(r, "state"))
        cls.env.pop("QV_PATCH_APPLY_LIBRARY", None)
        run(QVPACK, "pki", os.path.join(r, "pki"), env=cls.env)
        run(QVPACK, "pki", os.path.join(r, "stranger"), env=cls.env)
        signer = ["--key", os.path.join(r, "pki", "signer.key"), "--cert", os.path.join(r, "pki", "signer.pem")]
        cls.signer = signer
        files = real_files()
        names = sorted(files)
        # v1: the first six files; v2: one changed, one gone, one new; v3: more changes.
        versions = {1: {n: read(files[n]) for n in names[:6]}}
        v2 = dict(versions[1])
        v2[names[0]] = v2[names[0]] + b"\n# changed in version 2\n"
        del v2[names[1]]
        v2[names[6]] = read(files[names[6]])
        versions[2] = v2
        v3 = dict(v2)
        v3[names[2]] = v3[names[2]].replace(b"def ", b"def  ", 3)
        v3["data/" + names[3].replace("/", "_")] = v3.pop(names[3])
        versions[3] = v3
        # Another product of the same publisher, validly signed, at a version above this one's.
        versions[9] = {"other/readme.txt": b"another product\n" * 50}
        cls.containers = {}
        for v, content in versions.items():
            src = os.path.join(r, f"src{v}")
            for name, data in content.items():
                os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
                write(os.path.join(src, name), data)
            out = os.path.join(r, f"app-{v}.qvc")
            run(QVPACK, "container", src, out, "--version", f"{v}.0", *signer, "--opaque", "json/*", env=cls.env)
            cls.containers[v] = out
        cls.published = os.path.join(r, "published")
        run(QVPACK, "chain", cls.containers[1], cls.containers[2], cls.containers[3], "--out-dir", cls.published,
            "--prefix", "app", *signer, env=cls.env)
        shutil.copy(cls.containers[3], os.path.join(cls.published, "app-3.qvc"))
        shutil.copy(cls.containers[9], os.path.join(cls.published, "other-9.qvc"))
        cls.delta12 = "app-1.0-to-2.0.qvd"
        cls.delta23 = "app-2.0-to-3.0.qvd"
        # The same step signed by a key whose root the host does not trust.
        stranger = ["--key", os.path.join(r, "stranger", "signer.key"),
                    "--cert", os.path.join(r, "stranger", "signer.pem")]
        both = os.path.join(r, "both-roots.pem")
        write(both, read(os.path.join(r, "pki", "root.pem")) + read(os.path.join(r, "stranger", "root.pem")))
        run(QVPACK, "--trust", both, "delta", cls.containers[1], cls.containers[2],
            os.path.join(cls.published, "stranger-1-2.qvd"), *stranger, env=cls.env)

        cls.serve_dir = os.path.join(r, "serve")
        cls.server = Server(cls.serve_dir)
        cls.base = f"http://127.0.0.1:{cls.server.server_address[1]}/"
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.server.reset()
        shutil.rmtree(self.serve_dir, ignore_errors=True)
        shutil.copytree(self.published, self.serve_dir)
        self.publish()
        self.local = tempfile.mkdtemp(prefix="local-", dir=self.root)

    # -- fixtures ---------------------------------------------------------------------------

    def size(self, name):
        return os.path.getsize(os.path.join(self.published, name))

    def publish(self, whole="app-3.qvc", whole_uri=None, version="3.0", deltas=("12", "23"), digests=True,
                size=None, name="app.qvc", path="manifest.xml", timestamp="2024-05-01T10:00:00.0000000Z",
                expires=None, sign=True):
        """Writes the served manifest and, unless sign is false, its signature: the whole file,
        its digest, and deltas given as "12", "23" or (file, from, to, uri) tuples."""
        data = read(os.path.join(self.published, whole))
        steps = {"12": (self.delta12, "1.0", "2.0", None), "23": (self.delta23, "2.0", "3.0", None)}
        entries = ""
        for d in deltas:
            file, frm, to, uri = steps[d] if isinstance(d, str) else d
            entries += (f'<delta fromVersion="{frm}" toVersion="{to}" size="{self.size(file)}" '
                        f'downloadUri="{uri or self.base + file}"/>')
        digest = base64.b64encode(hashlib.sha256(data).digest()).decode()
        xml = ('<?xml version="1.0" encoding="utf-8"?>\n'
               f'<manifest schemaVersion="1.0" timestamp="{timestamp}"'
               + (f' expires="{expires}"' if expires else "") + "><files>"
               f'<file key="{KEY}" name="{name}" type="VersionedContainer" version="{version}" '
               f'dateTime="2024-05-01T10:00:00.0000000Z" size="{len(data) if size is None else size}" '
               f'downloadUri="{whole_uri or self.base + whole}">'
               + (f'<digests><digest algorithm="http://www.w3.org/2001/04/xmlenc#sha256" value="{digest}"/>'
                  + ('<digest algorithm="urn:example:crc" value="AAAA"/>' if digests == "and unknown" else "")
                  + '</digests>' if digests else "")
               + (f"<deltas>{entries}</deltas>" if entries else "")
               + "</file></files></manifest>\n")
        write(os.path.join(self.serve_dir, path), xml)
        signature = os.path.join(self.serve_dir, path + ".p7s")
        if sign:
            run(QVPACK, "manifest", "sign", os.path.join(self.serve_dir, path), *self.signer, env=self.env)
        elif os.path.exists(signature):
            os.remove(signature)

    def place(self, version):
        shutil.copy(self.containers[version], os.path.join(self.local, "app.qvc"))

    def qvsync(self, *args, check=False, env=None, manifest=None, prefix=()):
        return run(*prefix, QVSYNC, "--manifest", manifest or self.base + "manifest.xml", "--dir", self.local, *args,
                   env=env or self.env, check=check)

    def update_json(self, *args, **kwargs):
        proc = self.qvsync("--json", "update", *args, **kwargs)
        return proc, json.loads(proc.stdout)["files"][0]

    def status(self):
        proc = self.qvsync("--json", "status")
        self.assertIn(proc.returncode, (0, 100), proc.stderr)
        return json.loads(proc.stdout)["files"][0]

    def local_version(self):
        return self.status()["localVersion"]

    def staged(self):
        folder = os.path.join(self.local, ".qvsync")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def assert_outcome(self, outcome, how, bytes_downloaded, reason=None, error=None, start="1.0", warnings=()):
        """Every field of one file of update --json."""
        self.assertEqual(sorted(outcome), ["bytesDownloaded", "error", "fallbackReason", "from", "how", "key", "path",
                                           "to", "warnings"])
        self.assertEqual(outcome["key"], KEY)
        self.assertEqual(outcome["path"], os.path.join(self.local, "app.qvc"))
        self.assertEqual(outcome["from"], start)
        self.assertEqual(outcome["to"], "3.0")
        self.assertEqual(outcome["how"], how)
        if bytes_downloaded is not None:
            self.assertEqual(outcome["bytesDownloaded"], bytes_downloaded)
        for field, part in (("fallbackReason", reason), ("error", error)):
            if part is None:
                self.assertIsNone(outcome[field])
            else:
                self.assertIn(part, outcome[field] or "")
        self.assertEqual(len(outcome["warnings"]), len(warnings), outcome["warnings"])
        for w, part in zip(outcome["warnings"], warnings):
            self.assertIn(part, w)

    def corrupt(self, name, where=2):
        path = os.path.join(self.serve_dir, name)
        data = bytearray(read(path))
        data[len(data) // where] ^= 0x5A
        write(path, bytes(data))

    # -- updates that work out --------------------------------------------------------------

    def test_update_cases(self):
        deltas = self.size(self.delta12) + self.size(self.delta23)
        whole = self.size("app-3.qvc")
        cases = [
            # name, local start, change to what is served, how, bytes, reason, stderr must hold
            ("chain of two deltas", 1, None, "deltas", deltas, None, None),
            ("one delta from version 2", 2, None, "deltas", self.size(self.delta23), None, None),
            ("no local copy", None, None, "whole-file", whole, None, None),
            # The damage lies in a content part: the synchronization's own check of every part
            # finds it, after the delta has come.
            ("damaged local copy", 2, "damage local", "whole-file", self.size(self.delta23) + whole,
             "the delta chain failed", "falling back to the whole file"),
            ("local copy cut short", 2, "cut local", "whole-file", whole, "cannot be read", None),
            ("second delta missing", 1, lambda: os.remove(os.path.join(self.serve_dir, self.delta23)),
             "whole-file", None, "HTTP status 404", "falling back to the whole file"),
            ("first delta corrupted", 1, lambda: self.corrupt(self.delta12), "whole-file", None, "is refused",
             "falling back to the whole file"),
            ("delta of an untrusted signer, its size in the manifest", 1,
             lambda: self.publish(deltas=[("stranger-1-2.qvd", "1.0", "2.0", None), "23"]), "whole-file", None,
             "Signing certificate validation failed", "falling back to the whole file"),
            ("delta addressed like the local copy", 1,
             lambda: (shutil.copy(os.path.join(self.serve_dir, self.delta12), os.path.join(self.serve_dir, "app.qvc")),
                      self.publish(deltas=[(self.delta12, "1.0", "2.0", self.base + "app.qvc"), "23"])),
             "deltas", deltas, None, None),
            ("chain that stops short of the manifest's version", 1, lambda: self.publish(deltas=["12"]),
             "whole-file", whole, "No ending delta patch", None),
            ("--prefer whole", 1, None, "whole-file", whole, "--prefer whole", None),
            ("an unknown digest algorithm beside SHA-256", None, lambda: self.publish(digests="and unknown"),
             "whole-file", whole, None, "'urn:example:crc' is unknown here"),
            ("a passing server error, tried again", 1,
             lambda: self.server.rules.update({self.delta12: {"fail_times": 1, "status": 503}}),
             "deltas", deltas, None, None),
            ("a connection broken off, continued", 1,
             lambda: self.server.rules.update({self.delta23: {"cut_after": 4000}}), "deltas", deltas, None, None),
        ]
        for name, start, change, how, size, reason, warning in cases:
            with self.subTest(name):
                self.setUp()
                if start:
                    self.place(start)
                if change in ("damage local", "cut local"):
                    path = os.path.join(self.local, "app.qvc")
                    data = bytearray(read(path))
                    if change == "cut local":
                        del data[len(data) // 2:]
                    else:
                        data[len(data) // 2] ^= 0x5A
                    write(path, bytes(data))
                elif change:
                    change()
                extra = ["--prefer", "whole"] if name == "--prefer whole" else []
                proc, outcome = self.update_json("--retries", "1", *extra)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assert_outcome(outcome, how, size, reason,
                                    start=None if change == "cut local" else {1: "1.0", 2: "2.0"}.get(start),
                                    warnings=[warning] if warning else [])
                if warning:
                    self.assertIn(warning, proc.stderr)
                else:
                    self.assertEqual(proc.stderr, "")
                after = self.status()
                self.assertTrue(after["current"])
                self.assertEqual(after["localVersion"], "3.0")
                # Beside the local copy only the staging folder, and that empty.
                # (and the library's lock file, kept by design).
                self.assertEqual(sorted(set(os.listdir(self.local)) - {".app.qvc.lock"}), [".qvsync", "app.qvc"])
                self.assertEqual(self.staged(), [])
                self.assertEqual(self.qvsync("verify").returncode, 0)

    def test_hostile_server(self):
        """Each row: what the server does, what must come of it, field by field."""
        whole = self.size("app-3.qvc")
        deltas = self.size(self.delta12) + self.size(self.delta23)
        user_files = {"keep.txt": b"the user's own notes\n", "settings.conf": b"volume=11\n"}
        other = self.size("other-9.qvc")
        rows = [
            # name, local start, server set-up, exit, how, bytes, reason, error (parts of the texts)
            ("delta addresses end in names of user files", 1,
             lambda: (shutil.copy(os.path.join(self.serve_dir, self.delta12), os.path.join(self.serve_dir, "keep.txt")),
                      shutil.copy(os.path.join(self.serve_dir, self.delta23),
                                  os.path.join(self.serve_dir, "settings.conf")),
                      self.publish(deltas=[(self.delta12, "1.0", "2.0", self.base + "keep.txt"),
                                           (self.delta23, "2.0", "3.0", self.base + "settings.conf")])),
             0, "deltas", deltas, None, None),
            ("two deltas with one file name", 1,
             lambda: (os.makedirs(os.path.join(self.serve_dir, "a")), os.makedirs(os.path.join(self.serve_dir, "b")),
                      shutil.copy(os.path.join(self.serve_dir, self.delta12), os.path.join(self.serve_dir, "a", "d.qvd")),
                      shutil.copy(os.path.join(self.serve_dir, self.delta23), os.path.join(self.serve_dir, "b", "d.qvd")),
                      self.publish(deltas=[(self.delta12, "1.0", "2.0", self.base + "a/d.qvd"),
                                           (self.delta23, "2.0", "3.0", self.base + "b/d.qvd")])),
             0, "deltas", deltas, None, None),
            ("another product's signed container as the whole file", 1,
             lambda: (self.publish(deltas=()), self.server.rules.update({"app-3.qvc": {"file": "other-9.qvc"}})),
             1, "whole-file", None, None, "bytes that the manifest announces"),
            ("another product's container, its size announced, no digest", 1,
             lambda: self.publish(whole="other-9.qvc", whole_uri=self.base + "app-3.qvc", deltas=(), digests=False)
             or self.server.rules.update({"app-3.qvc": {"file": "other-9.qvc"}}),
             1, "whole-file", other, None, "it is version 9.0, the manifest names 3.0"),
            ("a whole file whose digest does not match", 1,
             lambda: (self.publish(deltas=()), self.corrupt("app-3.qvc")),
             1, "whole-file", whole, None, "does not match the manifest's SHA-256 digest"),
            ("one byte per second ends within its deadline", 1,
             lambda: (self.publish(deltas=()), self.server.rules.update({"app-3.qvc": {"slow": True}})),
             1, "whole-file", None, None, "timed out"),
            ("a redirect to file://", 1,
             lambda: (self.publish(deltas=()), self.server.rules.update({"app-3.qvc": {"redirect": "file:///etc/passwd"}})),
             1, "whole-file", 0, None, "file:///etc/passwd"),
            ("a file address in a manifest from the web", 1,
             lambda: self.publish(deltas=(), whole_uri="file:///etc/passwd"),
             1, "whole-file", 0, None, "may not name a local file"),
            ("a delta address of a FIFO in a manifest from the web", 1,
             lambda: self.publish(deltas=[(self.delta12, "1.0", "2.0", "file:///dev/stdin"), "23"]),
             0, "whole-file", whole, "may not name a local file", None),
            ("a chain that stops short", 1, lambda: self.publish(deltas=["12"]),
             0, "whole-file", whole, "No ending delta patch to synchronize file", None),
            ("a missing patch engine", 1, None,
             0, "whole-file", deltas + whole, "libQVPatchApply.so", None),
        ]
        for name, start, setup, code, how, size, reason, error in rows:
            with self.subTest(name):
                self.setUp()
                for file, data in user_files.items():
                    write(os.path.join(self.local, file), data)
                self.place(start)
                before = snapshot(self.local)
                if setup:
                    setup()
                env = dict(self.env)
                if name == "a missing patch engine":
                    env["QV_PATCH_APPLY_LIBRARY"] = os.path.join(self.root, "nowhere", "libQVPatchApply.so")
                began = time.monotonic()
                proc, outcome = self.update_json("--timeout", "2", "--retries", "0", env=env)
                self.assertLess(time.monotonic() - began, 30)
                self.assertEqual(proc.returncode, code, proc.stderr)
                fell_back = reason is not None and "No ending" not in reason
                self.assert_outcome(outcome, how, size, reason, error, warnings=["falling back"] if fell_back else [])
                if name == "a missing patch engine":
                    self.assertIn(env["QV_PATCH_APPLY_LIBRARY"], outcome["fallbackReason"])
                for file, data in user_files.items():
                    self.assertEqual(read(os.path.join(self.local, file)), data, file)
                if code:
                    self.assertEqual(snapshot(self.local), before)
                    self.assertEqual(len(proc.stderr.strip().splitlines()), 1, proc.stderr)
                else:
                    self.assertEqual(self.local_version(), "3.0")

    def test_fsync_error_fails_the_update(self):
        strace = shutil.which("strace")
        if not strace:
            self.skipTest("strace is not installed")
        if run(strace, "-qq", "-o", os.devnull, "true", check=False).returncode != 0:
            self.skipTest("strace cannot trace here (ptrace is not permitted)")
        self.place(1)
        before = snapshot(self.local)
        # LeakSanitizer cannot run under ptrace; the sanitizer build's other checks still do.
        env = dict(self.env, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        proc, outcome = self.update_json(
            env=env, prefix=(strace, "-f", "-qq", "-o", os.devnull, "-e", "trace=fsync", "-e", "inject=fsync:error=EIO"))
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assert_outcome(outcome, "whole-file", None, "Input/output error", "Input/output error",
                            warnings=["falling back"])
        self.assertEqual(snapshot(self.local), before)

    def test_killed_download_resumes(self):
        whole = self.size("app-3.qvc")
        half = whole // 2
        release = threading.Event()
        self.server.rules["app-3.qvc"] = {"stall_after": half, "release": release}
        proc = subprocess.Popen([QVSYNC, "--manifest", self.base + "manifest.xml", "--dir", self.local, "update"],
                                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                parts = [f for f in self.staged() if f.endswith(".part")]
                if parts and os.path.getsize(os.path.join(self.local, ".qvsync", parts[0])) == half:
                    break
                time.sleep(0.05)
            else:
                self.fail("the download never reached half-way")
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            release.set()
        self.server.reset()
        proc, outcome = self.update_json("-v")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assert_outcome(outcome, "whole-file", whole - half, start=None)
        self.assertLessEqual(self.server.sent["app-3.qvc"], whole - half + 512)
        ranges = [(r, i) for p, r, i in self.server.requests if p == "app-3.qvc"]
        self.assertEqual(ranges[0][0], f"bytes={half}-")
        self.assertTrue(ranges[0][1])
        self.assertIn(f"resumed after the {half} bytes", proc.stderr)
        self.assertEqual(self.local_version(), "3.0")
        self.assertEqual(self.staged(), [])

    def test_server_without_ranges_starts_again(self):
        whole = self.size("app-3.qvc")
        release = threading.Event()
        self.server.rules["app-3.qvc"] = {"cut_after": whole // 3, "ranges": False, "cut_times": 1}
        proc, outcome = self.update_json("--retries", "1")
        release.set()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assert_outcome(outcome, "whole-file", whole // 3 + whole, start=None)
        self.assertEqual(self.local_version(), "3.0")

    def test_bad_input_ends_in_one_line(self):
        """Every malformed manifest, header or body: one line on stderr, exit 1, nothing changed,
        and no copy of a fetched manifest left in TMPDIR."""
        manifest = [
            ("not XML", {"data": b"hello, this is no manifest"}),
            ("cut short", {"data": b'<?xml version="1.0"?><manifest schemaVersion="1.0" timestamp="2024-'}),
            ("empty", {"length": 0, "data": b" "}),
            ("a document type with an entity", {"data": b'<?xml version="1.0"?><!DOCTYPE m [<!ENTITY x "y">]>'
                                                       b'<manifest>&x;</manifest>'}),
            ("a path instead of a document", {"data": b"/etc/passwd"}),
            ("not found", {"fail_times": 9, "status": 404}),
            ("a server error", {"fail_times": 9, "status": 500}),
            ("an endless length", {"length": 10 ** 12}),
            ("a length that is no number", {"length": "many"}),
            ("an HTTP/0.9 answer", {"raw": b"just bytes\r\n"}),
            ("a status line of garbage", {"raw": b"HTTP/1.1 ABC nonsense\r\n\r\n"}),
            ("a header line of 200 KB", {"headers": [("X-Long", "x" * 200000)]}),
            ("a redirect loop", {"redirect": self.base + "manifest.xml"}),
            ("a redirect to ftp", {"redirect": "ftp://127.0.0.1/manifest.xml"}),
        ]
        whole = [
            ("a body shorter than announced", {"length": 1000}),
            ("a body longer than announced", {"length": None, "extra": b"more"}),
            ("an announced length above the manifest's", {"length": 10 ** 9}),
            ("a partial answer to a whole request", {"answer": 206, "content_range": "bytes 5-9/10"}),
            ("a status that is no success", {"answer": 204}),
        ]
        rows = [("manifest: " + n, "manifest.xml", rule) for n, rule in manifest]
        rows += [("whole file: " + n, "app-3.qvc", rule) for n, rule in whole]
        rows.append(("manifest: a local copy named out of the folder", "manifest.xml", "escape"))
        rows.append(("manifest: a negative size", "manifest.xml", "negative"))
        for name, path, rule in rows:
            with self.subTest(name):
                self.setUp()
                self.place(1)
                write(os.path.join(self.local, "notes.txt"), b"mine\n")
                self.publish(deltas=())
                if rule == "escape":
                    self.publish(deltas=(), name="../escaped.qvc")
                elif rule == "negative":
                    self.publish(deltas=(), size=-5)
                else:
                    self.server.rules[path] = rule
                before = snapshot(self.local)
                tmp = tempfile.mkdtemp(dir=self.root)
                env = dict(self.env, TMPDIR=tmp)
                proc = self.qvsync("--retries", "0", "--timeout", "5", "update", env=env)
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                lines = proc.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, proc.stderr)
                self.assertTrue(lines[0].startswith("qvsync: "), lines[0])
                self.assertEqual(snapshot(self.local), before)
                self.assertFalse(os.path.exists(os.path.join(self.root, "escaped.qvc")))
                self.assertEqual(os.listdir(tmp), [])

    # -- the manifest's signature and freshness ---------------------------------------------

    def sign_manifest(self, pki="pki", content=None, path="manifest.xml"):
        """Signs the served manifest (or other bytes) with openssl itself, detached DER CMS, as a
        publisher without qvpack would; qvpack refuses to sign a manifest that has expired."""
        manifest = os.path.join(self.serve_dir, path)
        source = manifest
        if content is not None:
            source = os.path.join(self.root, "other-bytes.xml")
            write(source, content)
        run("openssl", "cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256",
            "-signer", os.path.join(self.root, pki, "signer.pem"), "-inkey", os.path.join(self.root, pki, "signer.key"),
            "-in", source, "-out", manifest + ".p7s")

    def accepted(self, state, address=None):
        """The timestamp that the freshness state under state holds for address, or None."""
        file = os.path.join(state, "qvsync", "freshness")
        if not os.path.exists(file):
            return None
        lines = read(file).decode().splitlines()
        self.assertEqual((lines[0], lines[-1]), ("qvsync freshness 1", "end"))
        wanted = "manifest " + (address or self.base + "manifest.xml")
        return lines[lines.index(wanted) + 1].split(" ", 1)[1] if wanted in lines else None

    def test_manifest_signature_and_freshness(self):
        """Each row: what is published (and what was accepted before), then one qvsync run: its
        exit status, its lines on standard error, and what the freshness state holds after it."""
        t1, t2 = "2024-05-01T10:00:00.0000000Z", "2024-06-01T10:00:00.0000000Z"
        signature = os.path.join(self.serve_dir, "manifest.xml.p7s")
        stranger_root = os.path.join(self.root, "stranger", "root.pem")
        local = os.path.join(self.serve_dir, ".", "manifest.xml")

        def flip_a_byte():
            path = os.path.join(self.serve_dir, "manifest.xml")
            write(path, read(path).replace(b"T10:00:00", b"T11:00:00", 1))

        def corrupt_state(state):
            os.makedirs(os.path.join(state, "qvsync"))
            write(os.path.join(state, "qvsync", "freshness"), "qvsync freshness 1\nmanifest x\n")

        def config(state):
            path = os.path.join(state, "sync.config")
            write(path, "<configuration><qv><qvManifestSynchronizerConfig>"
                        f'<localFiles path="{self.local}"/><traceLog logFilePath="{state}/sync.log"/>'
                        '<manifestSignature required="true"/></qvManifestSynchronizerConfig></qv></configuration>')
            return path

        rows = [
            # name, set-up (given the state folder), arguments, exit, stderr parts (None: no line),
            # timestamp recorded after the run
            ("signed and fresh", lambda st: self.publish(timestamp=t2), [], 100, None, t2),
            ("one byte of the manifest changed", lambda st: (self.publish(), flip_a_byte()), [], 1,
             ["is refused: Bad manifest signature"], None),
            ("signed by a signer of another root", lambda st: (self.publish(sign=False), self.sign_manifest("stranger")),
             [], 1, ["is refused: Untrusted manifest signer"], None),
            ("expired", lambda st: (self.publish(expires="2024-05-02T10:00:00Z", sign=False), self.sign_manifest()),
             [], 1, ["The manifest expired at 2024-05-02T10:00:00.0000000Z; it is now 20"], None),
            ("older than the one accepted before",
             lambda st: (self.publish(timestamp=t2), self.qvsync("status", env=dict(self.env, XDG_STATE_HOME=st)),
                         self.publish(timestamp=t1)),
             [], 1, [f"has the timestamp {t1}, older than {t2}", "refused as a rollback"], t2),
            ("the same older one on a fresh state folder", lambda st: self.publish(timestamp=t1), [], 100, None, t1),
            ("re-signed with the same timestamp", lambda st: (self.publish(timestamp=t2),
                                                              self.qvsync("status", env=dict(self.env, XDG_STATE_HOME=st)),
                                                              self.publish(timestamp=t2, expires="2099-01-01T00:00:00Z")),
             [], 100, None, t2),
            ("unsigned", lambda st: self.publish(timestamp=t2, sign=False), [], 100,
             ["warning: the manifest", "is not signed"], None),
            ("unsigned, --require-signed-manifest", lambda st: self.publish(sign=False), ["--require-signed-manifest"],
             1, ["is not signed (no " + self.base + "manifest.xml.p7s), and signed manifests are required"], None),
            ("unsigned, required by the configuration file", lambda st: self.publish(sign=False), ["config"], 1,
             ["signed manifests are required"], None),
            ("a damaged state", corrupt_state, [], 1,
             ["freshness' is damaged", "'qvsync reset-freshness' resets it"], "damaged"),
            ("a damaged state, reset", lambda st: (corrupt_state(st), run(QVSYNC, "reset-freshness",
                                                                          env=dict(self.env, XDG_STATE_HOME=st))),
             [], 100, None, t1),
            ("a signature that is no CMS", lambda st: write(signature, b"\x30\x82 this is no signature"), [], 1,
             ["is refused: Bad manifest signature"], None),
            ("a huge signature", lambda st: write(signature, b"\x30" * (4 * 1024 * 1024 + 1)), [], 1,
             ["larger than the 4194304 bytes allowed"], None),
            ("a signature of other bytes", lambda st: self.sign_manifest(content=b"<manifest/>"), [], 1,
             ["is refused: Bad manifest signature"], None),
            ("the signature's server fails: no unsigned manifest",
             lambda st: self.server.rules.update({"manifest.xml.p7s": {"fail_times": 9, "status": 500}}), [], 1,
             ["cannot fetch the manifest signature", "HTTP status 500"], None),
            ("the signature is forbidden: no unsigned manifest",
             lambda st: self.server.rules.update({"manifest.xml.p7s": {"fail_times": 9, "status": 403}}), [], 1,
             ["HTTP status 403"], None),
            ("the signature is gone (410)",
             lambda st: self.server.rules.update({"manifest.xml.p7s": {"fail_times": 9, "status": 410}}), [], 100,
             ["is not signed"], None),
            ("--manifest-trust names the root of its signer",
             lambda st: (self.publish(sign=False), self.sign_manifest("stranger")), ["--manifest-trust", stranger_root],
             100, None, t1),
            ("--manifest-trust names another root", None, ["--manifest-trust", stranger_root], 1,
             ["Untrusted manifest signer"], None),
            ("a local manifest, signed", None, ["local"], 100, None, t1),
            ("a local manifest, its signature a folder",
             lambda st: (os.remove(signature), os.makedirs(signature)), ["local"], 1,
             ["the manifest signature '" + local + ".p7s' is a folder"], None),
            ("a local manifest, no signature", lambda st: os.remove(signature), ["local"], 100, ["is not signed"], None),
        ]
        for name, setup, args, code, stderr, recorded in rows:
            with self.subTest(name):
                self.setUp()
                self.place(1)
                state = tempfile.mkdtemp(dir=self.root)
                env = dict(self.env, XDG_STATE_HOME=state)
                if setup:
                    setup(state)
                before = snapshot(self.local)
                args = list(args)
                manifest = None
                if "local" in args:
                    args.remove("local")
                    manifest = local
                if "config" in args:
                    proc = run(QVSYNC, "--manifest", self.base + "manifest.xml", "--config", config(state), "status",
                               env=env, check=False)
                else:
                    proc = self.qvsync("--retries", "0", *args, "update" if code == 1 else "status", env=env,
                                       manifest=manifest)
                self.assertEqual(proc.returncode, code, proc.stderr)
                lines = proc.stderr.strip().splitlines()
                self.assertEqual(len(lines), 0 if stderr is None else 1, proc.stderr)
                for part in stderr or []:
                    self.assertIn(part, lines[0])
                if code == 1:
                    self.assertEqual(snapshot(self.local), before)
                if recorded == "damaged":
                    self.assertIn(os.path.join(state, "qvsync", "freshness"), lines[0])
                    continue
                address = os.path.join(self.serve_dir, "manifest.xml") if manifest else None
                self.assertEqual(self.accepted(state, address), recorded)
                # Only the state and its lock: no temporary file is left beside it.
                if recorded:
                    self.assertEqual(sorted(os.listdir(os.path.join(state, "qvsync"))),
                                     ["freshness", "freshness.lock", "qvsync.log"])

    def test_a_refused_manifest_stops_every_command(self):
        self.place(1)
        self.publish()
        self.corrupt("manifest.xml.p7s", where=3)
        for command in (["list"], ["status"], ["verify"], ["update"], ["apply", KEY], ["clean"]):
            with self.subTest(command[0]):
                proc = self.qvsync("--json", *command)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                doc = json.loads(proc.stdout)
                self.assertEqual(doc["exitCode"], 1)
                self.assertIn("Bad manifest signature", doc["error"])
                self.assertEqual(len(proc.stderr.strip().splitlines()), 1, proc.stderr)
        self.assertEqual(self.staged(), [])

    # -- scripts, staging and the command line -----------------------------------------------

    def test_whole_file_keeps_mode_owner_and_links(self):
        """The whole file replaces the copy as the copy was: its mode, its owner where qvsync may
        set it, and a link stays a link to the file that is replaced."""
        elsewhere = os.path.join(self.root, "elsewhere")
        os.makedirs(elsewhere, exist_ok=True)
        rows = [("a 0600 file", False, 0o600), ("a link to a 0640 file in another folder", True, 0o640)]
        for name, link, mode in rows:
            with self.subTest(name):
                self.setUp()
                copy = os.path.join(self.local, "app.qvc")
                real = os.path.join(elsewhere, "app-real.qvc") if link else copy
                shutil.copy(self.containers[1], real)
                if link:
                    os.symlink(real, copy)
                os.chmod(real, mode)
                owner = (os.stat(real).st_uid, os.stat(real).st_gid)
                if os.geteuid() == 0:
                    os.chown(real, 65534, 65534)
                    owner = (65534, 65534)
                proc, outcome = self.update_json("--prefer", "whole")
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(outcome["how"], "whole-file")
                self.assertEqual(os.path.islink(copy), link)
                self.assertEqual(read(real), read(self.containers[3]))
                st = os.stat(real)
                self.assertEqual(st.st_mode & 0o7777, mode)
                self.assertEqual((st.st_uid, st.st_gid), owner)
                self.assertEqual([f for f in os.listdir(elsewhere) if f != "app-real.qvc"], [])

    def test_dry_run_then_apply_reuses_the_downloads(self):
        self.place(1)
        before = read(os.path.join(self.local, "app.qvc"))
        deltas = self.size(self.delta12) + self.size(self.delta23)
        proc, outcome = self.update_json("--dry-run")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assert_outcome(outcome, "deltas", deltas)
        self.assertTrue(json.loads(proc.stdout)["dryRun"])
        self.assertEqual(read(os.path.join(self.local, "app.qvc")), before)
        self.assertEqual(len(self.staged()), 2)
        proc = self.qvsync("--json", "apply", KEY)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        outcome = json.loads(proc.stdout)["files"][0]
        self.assert_outcome(outcome, "deltas", 0)
        self.assertEqual(self.local_version(), "3.0")
        self.assertEqual(self.staged(), [])
        # A whole file downloaded by a dry run is used by the next update, checked again.
        os.remove(os.path.join(self.local, "app.qvc"))
        self.update_json("--dry-run")
        proc, outcome = self.update_json()
        self.assert_outcome(outcome, "whole-file", 0, start=None)
        self.assertEqual(self.local_version(), "3.0")

    def test_apply_takes_deltas_downloaded_by_hand_beside_the_copy(self):
        self.place(1)
        for d in (self.delta12, self.delta23):
            shutil.copy(os.path.join(self.published, d), self.local)
        proc = self.qvsync("apply", KEY)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.local_version(), "3.0")
        # They are the user's: left where they are.
        self.assertTrue(os.path.isfile(os.path.join(self.local, self.delta12)))
        self.place(1)
        os.remove(os.path.join(self.local, self.delta23))
        proc = self.qvsync("apply", KEY)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("has not been downloaded", proc.stderr)

    def test_staging_leftovers_and_working_files(self):
        self.place(1)
        staging = os.path.join(self.local, ".qvsync")
        os.makedirs(staging)
        write(os.path.join(staging, "app.2.5.0123456789abcdef.whole.part"), b"an older version's download")
        working = os.path.join(self.local, ".app.qvc_3.0.zip")
        write(working, b"left over by a killed run")
        self.assertEqual(self.status()["leftOverWorkingFile"], working)
        proc, outcome = self.update_json()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assert_outcome(outcome, "deltas", None, warnings=["removed the left-over working file " + working])
        self.assertEqual(self.staged(), [])
        self.assertFalse(os.path.exists(working))
        # clean says what it removes.
        write(os.path.join(staging, "x.part"), b"partial")
        write(working, b"left over again")
        proc = self.qvsync("--json", "clean")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(json.loads(proc.stdout), {"removed": [os.path.join(staging, "x.part"), working]})
        self.assertEqual(self.qvsync("clean").stdout, "nothing to remove\n")

    def test_status_json_fields_and_exit_codes(self):
        self.place(2)
        state = tempfile.mkdtemp(dir=self.root)
        env = dict(self.env, XDG_STATE_HOME=state)
        proc = self.qvsync("--json", "status", env=env)
        self.assertEqual(proc.returncode, 100)
        doc = json.loads(proc.stdout)
        self.assertEqual(doc["manifest"], self.base + "manifest.xml")
        self.assertEqual(doc["manifestTimestamp"], "2024-05-01T10:00:00.0000000Z")
        signature = doc["manifestSignature"]
        self.assertEqual(sorted(signature), ["error", "expires", "signer", "signingTime", "status"])
        self.assertEqual((signature["status"], signature["expires"], signature["error"]), ("valid", None, None))
        self.assertIn("CN=", signature["signer"])
        self.assertRegex(signature["signingTime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z$")
        state_file = os.path.join(state, "qvsync", "freshness")
        self.assertEqual(doc["freshness"], {"stateFile": state_file, "lastAcceptedTimestamp": None, "error": None})
        self.assertEqual(doc["localFilesPath"], self.local)
        expected = {
            "key": KEY, "name": "app.qvc", "path": os.path.join(self.local, "app.qvc"),
            "type": "VersionedContainer", "exists": True, "localVersion": "2.0", "localError": None,
            "manifestVersion": "3.0", "current": False, "action": "deltas", "reason": None,
            "downloadUri": self.base + "app-3.qvc", "wholeFileSize": self.size("app-3.qvc"),
            "deltaDownloadSize": self.size(self.delta23),
            "deltas": [{"uri": self.base + self.delta23, "size": self.size(self.delta23)}],
            "leftOverWorkingFile": None, "lastAcceptedVersion": None, "error": None,
        }
        self.assertEqual(doc["files"][0], expected)
        # The next run knows what this one accepted.
        doc = json.loads(self.qvsync("--json", "status", env=env).stdout)
        self.assertEqual(doc["freshness"]["lastAcceptedTimestamp"], "2024-05-01T10:00:00.0000000Z")
        self.assertEqual(doc["files"][0]["lastAcceptedVersion"], "3.0")
        # An unsigned manifest is never checked against the state.
        self.publish(sign=False)
        doc = json.loads(self.qvsync("--json", "status", env=env).stdout)
        self.assertEqual(doc["manifestSignature"], {"status": "not signed", "signer": None, "signingTime": None,
                                                    "expires": None, "error": "The manifest has no signature"})
        self.assertIsNone(doc["freshness"])
        self.assertIsNone(doc["files"][0]["lastAcceptedVersion"])
        self.publish()
        self.place(3)
        self.assertEqual(self.qvsync("status").returncode, 0)
        self.publish(name="../x.qvc")
        self.assertEqual(self.qvsync("status").returncode, 1)

    def test_console_levels(self):
        self.place(1)
        proc = self.qvsync("-q", "update")
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))
        self.place(1)
        proc = self.qvsync("-v", "update")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("bytes downloaded into " + os.path.join(self.local, ".qvsync"), proc.stdout)

    def test_verify_refuses_a_tampered_copy_and_says_why(self):
        path = os.path.join(self.local, "app.qvc")
        shutil.copy(self.containers[3], path)
        self.assertEqual(self.qvsync("verify").returncode, 0)
        untrusting = dict(self.env)
        del untrusting["QV_TRUSTED_ROOTS"]
        proc = self.qvsync("verify", env=untrusting)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("QV_TRUSTED_ROOTS is not set", proc.stdout)
        data = bytearray(read(path))
        data[len(data) // 2] ^= 0x5A
        write(path, bytes(data))
        proc = self.qvsync("--json", "verify")
        self.assertEqual(proc.returncode, 1)
        self.assertFalse(json.loads(proc.stdout)["files"][0]["valid"])

    def test_trust_failures_say_why(self):
        shutil.copy(self.containers[3], os.path.join(self.local, "app.qvc"))
        empty = os.path.join(self.root, "no-anchors")
        os.makedirs(empty, exist_ok=True)
        proc = self.qvsync("--trust", os.path.join(self.root, "no-such-roots.pem"), "verify")
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertIn("does not exist", proc.stderr)
        env = dict(self.env)
        for roots, words in ((None, "QV_TRUSTED_ROOTS is not set"), (empty, "which holds no readable PEM certificate")):
            with self.subTest(words):
                env.pop("QV_TRUSTED_ROOTS", None)
                if roots:
                    env["QV_TRUSTED_ROOTS"] = roots
                proc = run(QVSYNC, "--manifest", self.base + "manifest.xml", "--dir", self.local, "verify",
                           env=env, check=False)
                self.assertEqual(proc.returncode, 1)
                self.assertIn(words, proc.stdout)
                proc = run(QVSYNC, "--manifest", self.base + "manifest.xml", "--dir", self.local, "--json", "verify",
                           env=env, check=False)
                self.assertIn(words, json.loads(proc.stdout)["files"][0]["error"])

    def test_publisher_checks(self):
        manifest = os.path.join(self.root, "manifest-check.xml")
        run(QVPACK, "manifest", "write", manifest, "--key", KEY, "--name", "app.qvc",
            "--file", os.path.join(self.published, "app-3.qvc"), "--base-uri", self.base,
            "--delta", os.path.join(self.published, self.delta12),
            "--delta", os.path.join(self.published, self.delta23), env=self.env)
        proc = run(QVPACK, "manifest", "check", manifest, "--dir", self.published, env=self.env)
        self.assertIn("No problems found.", proc.stdout)
        self.assertNotIn("not checked", proc.stdout)
        # A delta that does not belong: the check names the mismatch and fails.
        bad = os.path.join(self.root, "bad-published")
        shutil.rmtree(bad, ignore_errors=True)
        shutil.copytree(self.published, bad)
        shutil.copy(os.path.join(bad, self.delta12), os.path.join(bad, self.delta23))
        proc = run(QVPACK, "manifest", "check", manifest, "--dir", bad, env=self.env, check=False)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("leads from 1.0 to 2.0", proc.stdout)
        delta = json.loads(run(QVPACK, "inspect", "--json", os.path.join(self.published, self.delta23),
                               env=self.env).stdout)
        self.assertEqual((delta["kind"], delta["changeSet"]["fromVersion"], delta["changeSet"]["toVersion"]),
                         ("container", "2.0", "3.0"))
        self.assertTrue(delta["signer"]["trusted"])

    def test_qvpack_reads_and_writes_standard_streams(self):
        def pipe(*args, data=b""):
            proc = subprocess.run([QVPACK, *args], input=data, capture_output=True, env=self.env, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            return proc.stdout

        content = b"<data>" + b"x" * 5000 + b"</data>"
        encoded = pipe("encode", "-", "-", "--version", "1.2.3.4", "--salt", "0011223344556677", data=content)
        self.assertEqual(encoded[:8], b"QVBHDR01")
        self.assertEqual(pipe("decode", "-", "-", data=encoded), content)
        old = os.path.join(self.root, "old.bin")
        write(old, content)
        changed = content.replace(b"xxxx", b"yyyy", 3)
        patch = pipe("patch", "create", old, "-", "-", data=changed)
        self.assertEqual(patch[:8], b"QVPATCH1")
        write(os.path.join(self.root, "p.qvp"), patch)
        self.assertEqual(pipe("patch", "apply", old, "-", "-", data=patch), changed)
        shown = json.loads(pipe("inspect", "--json", "-", data=read(self.containers[3])))
        self.assertEqual((shown["kind"], shown["version"]), ("container", "3.0"))
        xml = pipe("manifest", "write", "-", "--key", KEY, "--file", self.containers[3], "--base-uri", self.base)
        self.assertTrue(xml.startswith(b"<?xml"), xml[:80])
        proc = subprocess.run([QVPACK, "patch", "apply", "-", "-", "-"], input=b"", capture_output=True, env=self.env)
        self.assertEqual(proc.returncode, 2, proc.stderr)

    def test_command_line_conventions(self):
        missing = os.path.join(self.root, "no-such-folder")
        m = ["--manifest", self.base + "manifest.xml"]
        cases = [
            ([QVPACK, "--help"], 0), ([QVPACK, "-h"], 0), ([QVPACK, "inspect", "-h"], 0), ([QVPACK, "--version"], 0),
            ([QVPACK, "frobnicate"], 2), ([QVPACK, "inspect", os.path.join(self.root, "nothing-here")], 1),
            ([QVSYNC, "--help"], 0), ([QVSYNC, "-h"], 0), ([QVSYNC, "--version"], 0),
            ([QVSYNC, *m, "--dir", self.local, "frobnicate"], 2),
            ([QVSYNC, *m, "--dir", "", "status"], 2),
            ([QVSYNC, *m, "--dir", self.local, "--trust", missing, "status"], 2),
            ([QVSYNC, *m, "--dir", self.local, "--timeout", "0", "update"], 2),
            ([QVSYNC, *m, "--dir", self.local, "--prefer", "fastest", "update"], 2),
            ([QVSYNC, *m, "--dir", self.local, "--dry-run", "status"], 2),
            ([QVSYNC, "--manifest", os.path.join(self.root, "nothing.xml"), "--dir", self.local, "status"], 1),
            ([QVSYNC, "--manifest", self.root, "--dir", self.local, "status"], 1),
            ([QVSYNC, *m, "--dir", missing, "update"], 1),
        ]
        for args, code in cases:
            with self.subTest(args[1:]):
                proc = run(*args, env=self.env, check=False)
                self.assertEqual(proc.returncode, code, proc.stderr)
                if code:
                    self.assertEqual(len(proc.stderr.strip().splitlines()), 1, proc.stderr)
                else:
                    self.assertTrue(proc.stdout)
        self.assertFalse(os.path.exists(missing))
        # System errors in the system's words.
        proc = run(QVSYNC, *m, "--dir", self.local, "--log", os.path.join(missing, "sub", "q.log"), "status",
                   env=self.env, check=False)
        self.assertIn("No such file or directory", proc.stderr)
        proc = run(QVSYNC, "--manifest", self.root, "--dir", self.local, "status", env=self.env, check=False)
        self.assertIn("is a folder", proc.stderr)
        # With --json a failure is JSON too.
        proc = run(QVSYNC, *m, "--dir", "", "--json", "status", env=self.env, check=False)
        self.assertEqual(json.loads(proc.stdout)["exitCode"], 2)
        proc = run(QVSYNC, *m, "--dir", missing, "--json", "update", env=self.env, check=False)
        self.assertIn("--create-dir", json.loads(proc.stdout)["error"])
        proc = run(QVSYNC, *m, "--dir", missing, "--create-dir", "update", env=self.env, check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(os.path.isfile(os.path.join(missing, "app.qvc")))


if __name__ == "__main__":
    QVPACK, QVSYNC = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
