#!/usr/bin/env python3
"""Fault-injecting HTTP server for the download tests.

Serves the files of --root. What happens to a request is chosen by the path:

  /ok/NAME                 the file, with Content-Length; "Range: bytes=S-" gives 206 and the rest
  /stall/PLAN/NAME         PLAN is a comma list, one entry per request made to this exact path:
                           a number N sends the headers and the first N bytes of the answer (the
                           whole file, or the rest after a Range) and then stops sending while
                           the connection stays open, until the client goes away; "-" serves in
                           full. Requests past the end of the list are served in full.
                           N = 0 stops before the first byte of the body.
  /reset/N/NAME            the headers and N bytes, then the connection is reset (RST)
  /notfound/SIZE           404 with a body of SIZE bytes
  /nolength/NAME           200 without Content-Length; the body ends when the connection closes
  /redirect/K/NAME         K > 0: 302 to /redirect/K-1/NAME; K = 0: the file as /ok/
  /cut/N/NAME              the headers (full Content-Length) and N bytes of the answer, then
                           the connection is closed cleanly: a truncated response
  /busy/K,S/NAME           the first K requests to this exact path get 503 with "Retry-After: S"
                           (no Retry-After when S is "-"); later ones the file as /ok/
  /toomany/K,S/NAME        the same with 429
  /slow/B/NAME             the file at about B bytes a second (a slow link)
  /tls-only                (nothing special; use --tls CERT KEY to serve everything over TLS)

Every request is appended to --log as one line: "METHOD PATH RANGE", RANGE being the Range
header or "-" (several Range headers are joined with "|"). The chosen port is written to --port-file once the server listens.
"""
import argparse
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
COUNTS = {}
LOCK = threading.Lock()


def log_request(method, path, rng):
    with LOCK:
        with open(ARGS.log, "a") as f:
            f.write("%s %s %s\n" % (method, path, rng if rng else "-"))
            f.flush()


def next_index(path):
    with LOCK:
        i = COUNTS.get(path, 0)
        COUNTS[path] = i + 1
        return i


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def read_file(self, name):
        path = os.path.join(ARGS.root, os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def send_body_headers(self, data, length=True):
        """Headers for the file or the rest after a Range; returns the bytes to send."""
        rng = self.headers.get("Range")
        start = 0
        if rng and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[len("bytes="):-1])
        if start > 0:
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return b""
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        body = data[start:]
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        return body

    def hold(self):
        """Sends nothing more; returns when the client closes (or after --hold seconds)."""
        self.wfile.flush()
        sock = self.connection
        left = ARGS.hold
        while left > 0:
            r, _, _ = select.select([sock], [], [], 0.5)
            left -= 0.5
            if r:
                try:
                    if not sock.recv(4096):
                        return
                except OSError:
                    return
        self.close_connection = True

    def do_GET(self):
        self.close_connection = True
        ranges = self.headers.get_all("Range") or []
        log_request("GET", self.path, "|".join(ranges))
        parts = self.path.split("?")[0].strip("/").split("/")
        mode = parts[0]
        try:
            if mode == "ok":
                self.wfile.write(self.send_body_headers(self.read_file(parts[1])))
            elif mode == "stall":
                plan = parts[1].split(",")
                i = next_index(self.path)
                body = self.send_body_headers(self.read_file(parts[2]))
                if i < len(plan) and plan[i] != "-":
                    n = int(plan[i])
                    self.wfile.write(body[:n])
                    self.hold()
                else:
                    self.wfile.write(body)
            elif mode == "reset":
                n = int(parts[1])
                body = self.send_body_headers(self.read_file(parts[2]))
                self.wfile.write(body[:n])
                self.wfile.flush()
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            elif mode == "cut":
                n = int(parts[1])
                body = self.send_body_headers(self.read_file(parts[2]))
                self.wfile.write(body[:n])
                self.wfile.flush()
            elif mode in ("busy", "toomany"):
                k, secs = parts[1].split(",")
                if next_index(self.path) < int(k):
                    page = b"busy\n"
                    self.send_response(503 if mode == "busy" else 429)
                    if secs != "-":
                        self.send_header("Retry-After", secs)
                    self.send_header("Content-Length", str(len(page)))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(page)
                else:
                    self.wfile.write(self.send_body_headers(self.read_file(parts[2])))
            elif mode == "slow":
                rate = int(parts[1])
                body = self.send_body_headers(self.read_file(parts[2]))
                step = max(1, rate // 10)
                for i in range(0, len(body), step):
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                    time.sleep(0.1)
            elif mode == "notfound":
                body = (b"<html><body>Not Found</body></html>\n" * 1000)[: int(parts[1])]
                body = body + b" " * (int(parts[1]) - len(body))
                self.send_response(404)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
            elif mode == "nolength":
                self.wfile.write(self.send_body_headers(self.read_file(parts[1]), length=False))
            elif mode == "redirect":
                k = int(parts[1])
                if k > 0:
                    self.send_response(302)
                    self.send_header("Location", "/redirect/%d/%s" % (k - 1, parts[2]))
                    self.send_header("Content-Length", "0")
                    self.send_header("Connection", "close")
                    self.end_headers()
                else:
                    self.wfile.write(self.send_body_headers(self.read_file(parts[2])))
            else:
                self.send_error(400)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--hold", type=float, default=300.0)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ARGS = p.parse_args()
    srv = ThreadingHTTPServer((ARGS.bind, ARGS.port), Handler)
    srv.daemon_threads = True
    if ARGS.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.tls[0], ARGS.tls[1])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = ARGS.port_file + ".part"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, ARGS.port_file)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
