#!/usr/bin/env python3
"""A scripted management server for the tests: TLS (or plain TCP) on 127.0.0.1, one script of
steps per accepted connection, every event written as a line to the events file.

Steps: "send:<hex>", "sleep:<seconds>", "expect:<count>:<file>" (reads that many bytes, fewer
when the peer closes, into the file), "reply:<file>" (reads a packet header and the body of the
length it gives into the file), "await:<path>" (waits up to 120 s for the file to exist, so a
test can hold the script between steps), "close", "wait-eof", "reject" (first step only: close
before any handshake). Connections past the scripts wait for the peer to close."""
import argparse
import json
import os
import socket
import ssl
import struct
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--plain", action="store_true")
parser.add_argument("--port-file", required=True)
parser.add_argument("--events", required=True)
parser.add_argument("--scripts", default="[]")
args = parser.parse_args()

scripts = json.loads(args.scripts)
events_lock = threading.Lock()
started = time.monotonic()


def log(text):
    with events_lock, open(args.events, "a") as events:
        events.write("%.2f %s\n" % (time.monotonic() - started, text))


context = None
if not args.plain:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)


def receive_exactly(connection, wanted):
    """That many bytes, fewer when the peer closes."""
    received = b""
    while len(received) < wanted:
        piece = connection.recv(wanted - len(received))
        if not piece:
            break
        received += piece
    return received


def serve(raw, number, script):
    log("accepted %d" % number)
    if script and script[0] == "reject":
        raw.close()
        log("rejected %d" % number)
        return
    connection = raw
    if context is not None:
        try:
            connection = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as error:
            log("handshake-failed %d %s" % (number, type(error).__name__))
            raw.close()
            return
    log("ready %d" % number)
    begun = time.monotonic()
    try:
        for step in script:
            if step.startswith("send:"):
                connection.sendall(bytes.fromhex(step[5:]))
            elif step.startswith("expect:"):
                count, path = step[7:].split(":", 1)
                received = receive_exactly(connection, int(count))
                with open(path, "wb") as out:
                    out.write(received)
                log("received %d %d" % (number, len(received)))
            elif step.startswith("reply:"):
                received = receive_exactly(connection, 7)
                if len(received) == 7:
                    received += receive_exactly(connection, max(0, struct.unpack_from("<i", received, 2)[0]))
                with open(step[6:], "wb") as out:
                    out.write(received)
                log("received %d %d" % (number, len(received)))
            elif step.startswith("await:"):
                deadline = time.monotonic() + 120
                while not os.path.exists(step[6:]) and time.monotonic() < deadline:
                    time.sleep(0.05)
            elif step.startswith("sleep:"):
                time.sleep(float(step[6:]))
            elif step == "close":
                break
            elif step == "wait-eof":
                while connection.recv(65536):
                    pass
                log("eof %d %.1f" % (number, time.monotonic() - begun))
                break
        else:
            while connection.recv(65536):
                pass
            log("eof %d %.1f" % (number, time.monotonic() - begun))
    except (ssl.SSLError, OSError) as error:
        log("error %d %s" % (number, type(error).__name__))
    connection.close()
    log("closed %d" % number)


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(args.port_file + ".part", "w") as port_file:
    port_file.write(str(listener.getsockname()[1]))
os.rename(args.port_file + ".part", args.port_file)
count = 0
while True:
    raw, _ = listener.accept()
    count += 1
    script = scripts[count - 1] if count <= len(scripts) else []
    threading.Thread(target=serve, args=(raw, count, script), daemon=True).start()
