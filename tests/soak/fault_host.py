#!/usr/bin/env python3
"""A local HTTPS update host that misbehaves on purpose, for the soak tests.

Serves files under --root with a Content-Length. A file <path>.fault next to (or instead of)
<path> makes a request for <path> behave like a request for the path written in it. Paths:
  /stall/<n>            announces 2n bytes, sends n, then sends nothing until the client goes
  /reset/<n>            announces 2n bytes, sends n, then resets the connection
  /reset-at-once        resets the connection without answering
  /short/<total>/<n>    announces total bytes, sends n, then closes the connection cleanly
  /loop                 302 to itself
  /big/<n>              n bytes with a Content-Length
  /chunked/<n>          n bytes, chunked
Body byte i is always i % 251. Every request line is appended to --log. Prints "PORT <n>" once
listening on 127.0.0.1.
"""

import argparse
import http.server
import os
import socket
import ssl
import struct
import sys
import threading

LOG_LOCK = threading.Lock()
PATTERN = bytes(range(251)) * 4177  # about 1 MiB, a whole number of periods


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle(self):
        # A client that gives up mid-body (the point of most paths here) is no error.
        try:
            super().handle()
        except (OSError, ValueError, ssl.SSLError):
            pass

    def do_GET(self):
        with LOG_LOCK, open(self.server.log_path, "a") as log:
            log.write("GET " + self.path + "\n")
        self.route(self.path)

    def route(self, path):
        local = os.path.join(self.server.root, path.lstrip("/"))
        if os.path.isfile(local + ".fault"):
            with open(local + ".fault") as target:
                return self.route(target.read().strip())
        parts = path.strip("/").split("/")
        if parts[0] == "stall":
            return self.stall(int(parts[1]))
        if parts[0] == "reset":
            return self.reset(int(parts[1]))
        if parts[0] == "reset-at-once":
            return self.reset(None)
        if parts[0] == "short":
            return self.short(int(parts[1]), int(parts[2]))
        if parts[0] == "loop":
            self.send_response(302)
            self.send_header("Location", path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        if parts[0] == "big":
            return self.pattern(int(parts[1]), chunked=False)
        if parts[0] == "chunked":
            return self.pattern(int(parts[1]), chunked=True)
        if not os.path.isfile(local):
            return self.send_body(404, b"not found\n")
        with open(local, "rb") as f:
            return self.send_body(200, f.read())

    def send_body(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def head(self, length):
        self.send_response(200)
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def send_pattern(self, size, chunked=False):
        sent = 0
        while sent < size:
            chunk = memoryview(PATTERN)[: min(len(PATTERN), size - sent)]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(chunk))
            self.wfile.write(chunk)
            if chunked:
                self.wfile.write(b"\r\n")
            sent += len(chunk)
        self.wfile.flush()

    def pattern(self, size, chunked):
        self.send_response(200)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        self.send_pattern(size, chunked)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def stall(self, size):
        self.head(2 * size)
        self.send_pattern(size)
        # Nothing more; waits until the client closes its side.
        self.close_connection = True
        try:
            while self.connection.recv(1):
                pass
        except (OSError, ssl.SSLError):
            pass

    def reset(self, size):
        if size is not None:
            self.head(2 * size)
            self.send_pattern(size)
        self.close_connection = True
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(self.connection.detach())

    def short(self, total, size):
        self.head(total)
        self.send_pattern(size)
        self.close_connection = True
        try:
            self.connection.unwrap()
        except (OSError, ssl.SSLError):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = args.root
    server.log_path = args.log
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
