#!/usr/bin/env python3
"""A download server that misbehaves on ranges, for the end-to-end tests.

usage: drip-server.py MODE ROOT PORT-FILE LOG

Whole files are served from ROOT as they are (the manifest). A request with a
Range header is answered 206 with the range's Content-Range and then, by MODE:
  drip      the right length, the bytes one a second
  stall     the right length, half the bytes, and the connection held open
  overlong  a length beyond the range, the range's bytes, and the connection
            held open
The log gets "RANGE first-last" for each ranged request and "END sent=N
gone=G" when its connection ends (G 1: the client went, 0: the server gave up
after ten minutes).
"""
import http.server
import os
import re
import select
import sys
import threading
import time

mode, root, port_file, log_path = sys.argv[1:5]
log_lock = threading.Lock()
GIVE_UP = 600


def log(line):
    with log_lock:
        with open(log_path, "a") as f:
            f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def gone(self, wait):
        """Whether the client closed its side within `wait` seconds."""
        r, _, _ = select.select([self.connection], [], [], wait)
        if not r:
            return False
        try:
            return self.connection.recv(4096, 0) == b""
        except OSError:
            return True

    def do_GET(self):
        name = self.path.lstrip("/")
        path = os.path.join(root, name)
        if "/" in name or name.startswith(".") or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        m = re.match(r"bytes=(\d+)-(\d+)$", self.headers.get("Range", ""))
        if not m:
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        first, last = int(m.group(1)), min(int(m.group(2)), len(data) - 1)
        body = data[first:last + 1]
        log("RANGE %d-%d" % (first, last))
        self.close_connection = True
        self.send_response(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
        announced = len(body) + 65536 if mode == "overlong" else len(body)
        self.send_header("Content-Length", str(announced))
        self.end_headers()
        self.wfile.flush()
        sent, gone, end = 0, False, time.monotonic() + GIVE_UP
        try:
            if mode == "drip":
                while sent < len(body) and not gone and time.monotonic() < end:
                    self.wfile.write(body[sent:sent + 1])
                    self.wfile.flush()
                    sent += 1
                    gone = self.gone(1.0)
            else:
                part = body if mode == "overlong" else body[:len(body) // 2]
                self.wfile.write(part)
                self.wfile.flush()
                sent = len(part)
            while mode != "drip" and not gone and time.monotonic() < end:
                gone = self.gone(0.5)
        except OSError:
            gone = True
        if mode == "drip" and sent == len(body):
            gone = True
        log("END sent=%d gone=%d" % (sent, 1 if gone else 0))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % server.server_address[1])
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
