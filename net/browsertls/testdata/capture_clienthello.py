#!/usr/bin/env python3
"""Saves the first TLS record of every connection to 127.0.0.1:PORT as hex lines.

Used to record a browser's ClientHello for the fixtures in this folder:
  capture_clienthello.py PORT OUT_FILE SECONDS
then point the browser at https://127.0.0.1:PORT/. Each connection is closed once
its first record (header + body) has been read, so the browser never gets further.
"""
import socket
import sys
import time


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def main():
    port, out, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(16)
    srv.settimeout(0.5)
    end = time.time() + seconds
    with open(out, "a") as f:
        while time.time() < end:
            try:
                conn, _ = srv.accept()
            except socket.timeout:
                continue
            conn.settimeout(5)
            try:
                head = read_exact(conn, 5)
                if head:
                    body = read_exact(conn, int.from_bytes(head[3:5], "big"))
                    if body:
                        f.write((head + body).hex() + "\n")
                        f.flush()
            except OSError:
                pass
            conn.close()


if __name__ == "__main__":
    main()
