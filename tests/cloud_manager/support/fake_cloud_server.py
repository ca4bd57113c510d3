#!/usr/bin/env python3
"""A scripted cloud service / EDR server for the tests: HTTPS on 127.0.0.1, every request
written as one JSON line to the request log.

Replies come from --replies, a JSON object mapping a path ("/api/cloud2/send",
"/api/cloud2/result", "/api/file/sync", "/api/file/upload2") to a list of replies
{"status": 200, "body": "...", "repeat": 1, "pad": 0, "delay": 0} ("pad" blanks go before the
repeated body), used in turn, the last one again once
the list is spent. A path without replies answers {"ok": true}; any other path 404.

Each log line holds: "target" (the request line's target as sent), "path", "query", "userAgent",
"contentType", "body" (Base64 of the bytes received), "json" (for "?z=1": the text the Base64
zlib stream inflates to, or null when it does not) and "parts" (multipart bodies: a list of
{"name", "filename", "data" (Base64)}, in order).

With --proxy it is instead a plain HTTP CONNECT proxy that logs {"connect": "host:port"} and
relays bytes both ways."""
import argparse
import base64
import email.parser
import email.policy
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import threading
import time
import urllib.parse
import zlib

parser = argparse.ArgumentParser()
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--proxy", action="store_true")
parser.add_argument("--port-file", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--replies", default="{}")
args = parser.parse_args()

ENDPOINTS = ("/api/cloud2/send", "/api/cloud2/result", "/api/file/sync", "/api/file/upload2")
replies = json.loads(args.replies)
used = {}
lock = threading.Lock()


def log(record):
    with lock, open(args.log, "a") as out:
        out.write(json.dumps(record) + "\n")


def next_reply(path):
    with lock:
        script = replies.get(path)
        if not script:
            return {"status": 200, "body": '{"ok": true}'}
        index = used.get(path, 0)
        used[path] = index + 1
        return script[min(index, len(script) - 1)]


def inflate(body):
    try:
        return zlib.decompress(base64.b64decode(body, validate=True)).decode("utf-8")
    except (ValueError, zlib.error, UnicodeDecodeError):
        return None


def multipart(content_type, body):
    if not content_type.startswith("multipart/"):
        return None
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = []
    for part in message.iter_parts():
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_param("filename", header="content-disposition"),
            "data": base64.b64encode(part.get_payload(decode=True) or b"").decode(),
        })
    return parts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass

    def do_POST(self):
        target = self.requestline.split(" ")[1] if " " in self.requestline else ""
        split = urllib.parse.urlsplit(target)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        content_type = self.headers.get("Content-Type", "")
        query = split.query
        record = {
            "target": target, "path": split.path, "query": query,
            "userAgent": self.headers.get("User-Agent", ""), "contentType": content_type,
            "body": base64.b64encode(body).decode(),
            "json": inflate(body) if query == "z=1" else None,
            "parts": multipart(content_type, body),
        }
        log(record)
        path = "/" + split.path.lstrip("/")
        if path not in ENDPOINTS:
            reply = {"status": 404, "body": "not found"}
        else:
            reply = next_reply(path)
        time.sleep(reply.get("delay", 0))
        payload = (" " * reply.get("pad", 0) + reply.get("body", "") * reply.get("repeat", 1)).encode()
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        try:
            self.wfile.write(payload)
        except OSError:
            pass  # a client that refuses a long reply hangs up


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        raw, address = self.socket.accept()
        return raw, address

    def finish_request(self, raw, address):
        # The handshake on the request's own thread: a client that refuses the certificate
        # must not hold the others up.
        try:
            connection = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as error:
            log({"handshakeFailed": type(error).__name__})
            raw.close()
            return
        try:
            self.RequestHandlerClass(connection, address, self)
        finally:
            connection.close()


def relay(a, b):
    sockets = [a, b]
    while True:
        ready, _, _ = select.select(sockets, [], [], 30)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def serve_proxy_client(client):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            piece = client.recv(4096)
            if not piece:
                return
            head += piece
        words = head.split(b"\r\n", 1)[0].decode().split(" ")
        if len(words) < 2 or words[0] != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        log({"connect": words[1]})
        host, port = words[1].rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        relay(client, upstream)
        upstream.close()
    except OSError:
        pass
    finally:
        client.close()


def publish_port(port):
    with open(args.port_file + ".part", "w") as port_file:
        port_file.write(str(port))
    os.rename(args.port_file + ".part", args.port_file)


if args.proxy:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    publish_port(listener.getsockname()[1])
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve_proxy_client, args=(client,), daemon=True).start()
else:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", 0), Handler)
    publish_port(server.server_address[1])
    server.serve_forever()
