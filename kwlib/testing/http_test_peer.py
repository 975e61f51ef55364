#!/usr/bin/env python3
"""HTTP peer for tests: listens on 127.0.0.1 (a free port, printed as "PORT <n>"),
records every request and answers from a reply table.

  --record DIR     each request as DIR/<n>.head (request line and headers as
                   received) and DIR/<n>.body (the body's bytes), n from 0
  --replies FILE   JSON object: path -> list of reply texts, used in order (the last
                   one repeats); "!close" drops the connection without a reply;
                   "!status <code> <text>" answers with that status
  --cert/--key     serve https with this certificate and key
Replies of the HTTP client tests (see special_reply): "!hold <text>", "!stall",
"!raw <bytes>", "!reset <bytes>", "!partial <bytes>", "!redirect <code> <location>", "!big <n>",
"!translate"; each
request's client port goes to DIR/<n>.port. The request line of every request, of any
method and path, is appended as it came (bytes, one line each) to DIR/request-lines.log.
Stops on SIGTERM.
"""
import argparse
import http.server
import json
import os
import random
import signal
import socket
import ssl
import struct
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--record", required=True)
parser.add_argument("--replies")
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()

replies = {}
if args.replies:
    with open(args.replies, encoding="utf-8") as f:
        replies = json.load(f)
used = {}
counter = [0]
lock = threading.Lock()


def special_reply(handler, reply):
    """The HTTP client tests' replies; true when the reply was one of them.

    !hold <text>   answer <text> once the file DIR/release exists
    !stall         never answer (until the peer stops)
    !raw <bytes>   send the text's code points as bytes (U+0000..U+00FF), then close
    !reset <bytes> send them, then reset the connection
    !partial <bytes> send them, then wait (until the peer stops)
    !redirect <code> <location>
    !big <n>       200 with n bytes of the letters a..z repeated
    !translate     after a random pause of up to 20 ms, "tr:" + the Text of the
                   translation document's first string
    """
    word, _, rest = reply.partition(" ")
    if word == "!hold":
        release = os.path.join(args.record, "release")
        while not os.path.exists(release):
            time.sleep(0.005)
        data = rest.encode("utf-8")
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
        return True
    if word == "!stall":
        while True:
            time.sleep(1)
    if word == "!partial":
        handler.wfile.write(rest.encode("latin-1"))
        handler.wfile.flush()
        while True:
            time.sleep(1)
    if word in ("!raw", "!reset"):
        handler.close_connection = True
        handler.wfile.write(rest.encode("latin-1"))
        handler.wfile.flush()
        if word == "!reset":
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                          struct.pack("ii", 1, 0))
        return True
    if word == "!redirect":
        code, _, location = rest.partition(" ")
        handler.send_response(int(code))
        handler.send_header("Location", location)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        return True
    if word == "!translate":
        try:
            text = json.loads(handler.recorded_body.decode("utf-8"))["Strings"][0]["Text"]
        except (ValueError, KeyError, IndexError, TypeError):
            text = "?"
        time.sleep(random.uniform(0, 0.02))
        data = ("tr:" + text).encode("utf-8")
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
        return True
    if word == "!big":
        size = int(rest)
        data = (b"abcdefghijklmnopqrstuvwxyz" * (size // 26 + 1))[:size]
        handler.send_response(200)
        handler.send_header("Content-Length", str(size))
        handler.end_headers()
        handler.wfile.write(data)
        return True
    return False


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass

    def parse_request(self):
        with lock:
            with open(os.path.join(args.record, "request-lines.log"), "ab") as f:
                f.write(self.raw_requestline.rstrip(b"\r\n") + b"\n")
        return super().parse_request()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.recorded_body = body
        with lock:
            n = counter[0]
            counter[0] += 1
            table = replies.get(self.path, [""])
            index = used.get(self.path, 0)
            used[self.path] = index + 1
            reply = table[min(index, len(table) - 1)] if table else ""
        head = self.requestline + "\r\n" + "".join(
            "%s: %s\r\n" % (k, v) for k, v in self.headers.items())
        with open(os.path.join(args.record, "%03d.body" % n), "wb") as f:
            f.write(body)
        with open(os.path.join(args.record, "%03d.head" % n), "w", encoding="utf-8") as f:
            f.write(head)
        with open(os.path.join(args.record, "%03d.port" % n), "w") as f:
            f.write(str(self.client_address[1]))
        if special_reply(self, reply):
            return
        if reply == "!close":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        status, text = 200, reply
        if reply.startswith("!status "):
            parts = reply.split(" ", 2)
            status, text = int(parts[1]), parts[2] if len(parts) > 2 else ""
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = handle_any


# JSON REST paths (/rest/...) and ranged downloads (/dl/...): the modules beside this script.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_test_peer_download  # noqa: E402
import http_test_peer_rest  # noqa: E402


def route(handler_class, module):
    """The module's handle() sees its verbs' requests first; what it declines keeps the
    handler's own method (501 where there is none)."""
    for verb in module.VERBS:
        previous = getattr(handler_class, "do_" + verb, None)

        def serve(self, previous=previous):
            if module.handle(self, args):
                return
            if previous is not None:
                previous(self)
            else:
                self.send_error(501)

        setattr(handler_class, "do_" + verb, serve)


route(Handler, http_test_peer_rest)
route(Handler, http_test_peer_download)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
signal.signal(signal.SIGTERM, lambda *unused: os._exit(0))
def end_with_the_test(parent=os.getppid()):
    """A test that ends without stopping this peer (it crashed) leaves it to init: the
    peer then ends too, so nothing it holds, such as the test's output pipe, outlives
    the test."""
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


threading.Thread(target=end_with_the_test, daemon=True).start()

sys.stdout.write("PORT %d\n" % server.server_address[1])
sys.stdout.flush()
server.serve_forever()
