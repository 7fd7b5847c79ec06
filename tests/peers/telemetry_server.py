#!/usr/bin/python3
"""A scripted HTTPS server that stands in for the telemetry server in tests.

It requires a client certificate (unless --no-client-auth), answers each
request with the next entry of a JSON script, and appends one JSON line per
event to the record file, so a test can see exactly what reached the peer.

Script: {"responses": [entry, ...]}; the last entry repeats. Entry fields:
  status        HTTP status (default 200)
  body          answer body as text (default "")
  body_size     instead of body: an object {"opt-in":"yes","pad":"xxx..."}
                of exactly this many bytes
  headers       extra answer headers {name: value}
  gzip          compress the body and send Content-Encoding: gzip
  cut           announce the whole length, send half, then drop the connection
  delay         seconds to wait before answering
  stall         send the headers and half the body, then hold the connection
  stop_serving  after this answer, close the connection and reset every new
                one at once (the server looks unreachable from then on)

Record lines:
  {"event": "request", "conn": n, "method", "path", "version",
   "headers": [[name, value], ...], "body_hex", "peer_cn", "peer_issuer_cn"}
  {"event": "handshake-failed", "conn": n, "error": text}
  {"event": "reset", "conn": n}

Prints "PORT <n>" on standard output once it listens (--port, default any
free port); runs until killed. With --watch-script the script file is read
again whenever it changes, and answering starts over at its first entry.
"""
import os
import argparse
import gzip
import http.server
import itertools
import json
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def setup_state(self, ctx, script, record_path, script_path=None):
        self.ctx = ctx
        self.responses = script.get("responses") or [{"status": 200, "body": "{}"}]
        self.index = 0
        self.script_path = script_path
        self.script_stamp = self.stamp()
        self.lock = threading.Lock()
        self.record_file = open(record_path, "a", encoding="utf-8")
        self.conn_ids = itertools.count(1)
        self.stopped = False

    def record(self, obj):
        with self.lock:
            self.record_file.write(json.dumps(obj) + "\n")
            self.record_file.flush()

    def stamp(self):
        if not self.script_path:
            return None
        try:
            st = os.stat(self.script_path)
            return (st.st_mtime_ns, st.st_size, st.st_ino)
        except OSError:
            return None

    def reload_if_changed(self):
        stamp = self.stamp()
        if stamp is None or stamp == self.script_stamp:
            return
        try:
            with open(self.script_path, encoding="utf-8") as f:
                script = json.load(f)
        except (OSError, ValueError):
            return  # half-written: keep the old script, try again next time
        self.script_stamp = stamp
        self.responses = script.get("responses") or [{"status": 200, "body": "{}"}]
        self.index = 0

    def next_entry(self):
        with self.lock:
            self.reload_if_changed()
            entry = self.responses[min(self.index, len(self.responses) - 1)]
            self.index += 1
            return entry

    def finish_request(self, request, client_address):
        conn = next(self.conn_ids)
        if self.stopped:
            # RST instead of FIN: the client sees a refused/reset connection.
            request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            request.close()
            self.record({"event": "reset", "conn": conn})
            return
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.record({"event": "handshake-failed", "conn": conn, "error": str(e)})
            return
        tls.conn_id = conn
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass


def common_name(name_seq):
    for rdn in name_seq or ():
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.handle_any()

    def do_GET(self):
        self.handle_any()

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        peer = self.connection.getpeercert() or {}
        self.server.record({
            "event": "request",
            "conn": getattr(self.connection, "conn_id", 0),
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": body.hex(),
            "peer_cn": common_name(peer.get("subject")),
            "peer_issuer_cn": common_name(peer.get("issuer")),
        })
        self.answer(self.server.next_entry())

    def answer(self, entry):
        status = int(entry.get("status", 200))
        if "body_size" in entry:
            size = int(entry["body_size"])
            head, tail = b'{"opt-in":"yes","pad":"', b'"}'
            body = head + b"x" * (size - len(head) - len(tail)) + tail
        else:
            body = entry.get("body", "").encode("utf-8")
        headers = dict(entry.get("headers", {}))
        if entry.get("gzip"):
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"
        stop = bool(entry.get("stop_serving"))
        time.sleep(float(entry.get("delay", 0)))
        if stop:
            # Before the answer leaves: the client may reconnect at once.
            self.server.stopped = True
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        if stop:
            self.send_header("Connection", "close")
        self.end_headers()
        if entry.get("stall"):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(3600)  # the client's time limit must end the exchange
        if entry.get("cut"):
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)  # no close_notify
            return
        if status != 204:
            view = memoryview(body)
            for i in range(0, len(body), 1 << 20):
                self.wfile.write(view[i:i + (1 << 20)])
        self.wfile.flush()
        if stop:
            self.close_connection = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--client-ca")
    p.add_argument("--no-client-auth", action="store_true")
    p.add_argument("--script", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--watch-script", action="store_true")
    args = p.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if not args.no_client_auth:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(cafile=args.client_ca)
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)

    server = Server(("127.0.0.1", args.port), Handler)
    server.setup_state(ctx, script, args.record, args.script if args.watch_script else None)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
