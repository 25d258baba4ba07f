#!/usr/bin/env python3
"""Authenticode (PKCS#9) timestamp server for the tests: answers on 127.0.0.1 only, signs the
requested signature value with `openssl cms -sign`, and stops after a bounded number of requests
or when its time is up.

Usage: TimestampServer.py PORT_FILE TSA_CERT TSA_KEY MAX_REQUESTS SECONDS [SIGNING_TIME]

With SIGNING_TIME ("2020-06-01 00:00:00", UTC) the stamps carry that time (through faketime).
"""
import base64
import http.server
import os
import subprocess
import sys
import tempfile
import time

MAX_BODY = 64 * 1024


def der_items(data, start, end):
    """(tag, content start, content end) of each DER item in data[start:end]."""
    i = start
    while i < end:
        tag = data[i]
        i += 1
        if i >= end:
            raise ValueError("truncated")
        length = data[i]
        i += 1
        if length & 0x80:
            count = length & 0x7F
            if count == 0 or count > 4 or i + count > end:
                raise ValueError("bad length")
            length = int.from_bytes(data[i:i + count], "big")
            i += count
        if i + length > end:
            raise ValueError("overrun")
        yield tag, i, i + length
        i += length


def first_octet_string(data, start, end, depth=0):
    if depth > 8:
        return None
    for tag, s, e in der_items(data, start, end):
        if tag == 0x04:
            return data[s:e]
        if tag & 0x20:  # constructed
            found = first_octet_string(data, s, e, depth + 1)
            if found is not None:
                return found
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if length <= 0 or length > MAX_BODY:
            self.server.answered += 1
            self.send_error(413)
            return
        body = self.rfile.read(length)
        try:
            request = base64.b64decode(b"".join(body.split()))
            # TimeStampRequest ::= SEQUENCE { type OID, ContentInfo { data OID, [0] { OCTET STRING } } }
            blob = first_octet_string(request, 0, len(request))
            if blob is None:
                raise ValueError("no content")
        except (ValueError, IndexError):
            self.server.answered += 1
            self.send_error(400)
            return
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "blob")
            out = os.path.join(tmp, "reply")
            with open(data, "wb") as f:
                f.write(blob)
            subprocess.run(self.server.clock + ["openssl", "cms", "-sign", "-binary", "-nosmimecap", "-md", "sha256",
                            "-in", data, "-signer", self.server.tsa_cert, "-inkey", self.server.tsa_key,
                            "-outform", "DER", "-out", out], check=True, capture_output=True)
            with open(out, "rb") as f:
                reply = base64.b64encode(f.read())
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
        self.server.answered += 1


def main():
    port_file, cert, key, max_requests, seconds = sys.argv[1:6]
    signing_time = sys.argv[6] if len(sys.argv) > 6 else ""
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.tsa_cert = cert
    server.tsa_key = key
    server.clock = ["env", "TZ=UTC", "faketime", signing_time] if signing_time else []
    server.answered = 0
    server.timeout = 0.5
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    # handle_request also returns after each timeout, so the deadline bounds an idle server.
    deadline = time.time() + float(seconds)
    requests = 0
    while requests < int(max_requests) and time.time() < deadline:
        before = server.answered
        server.handle_request()
        requests += server.answered - before
    server.server_close()


if __name__ == "__main__":
    main()
