"""JSON REST paths of the HTTP test peer: every request whose path starts with /rest/.

  /rest/echo     answers the request as JSON: {"method", "path", "query" (the text
                 after "?"), "headers" (lower-case name -> list of values in order),
                 "body" (UTF-8, bad bytes replaced), "body_hex"}. A HEAD request gets
                 the same text, hex-encoded, in the reply header X-Echo-Hex.
  /rest/stall    reads the request and answers nothing until the client goes away.
  /rest/stream   a 200 reply without length, then bytes without end.
  /rest/hold?gate=NAME
                 counts itself active while it waits for the file <record>/NAME, then
                 answers as echo (a client that goes away meanwhile ends it unanswered);
                 <record>/concurrency holds "<active> <most at once>".

Replies are shaped by request headers: X-Peer-Status "<code> <reason>" (default
"200 OK"), X-Peer-Type (default application/json), X-Peer-Body-Hex (the reply body in
place of the echo), X-Peer-Interim "<code> <reason>" (an interim status line sent
first), X-Peer-Head-Hex (raw header lines, each ending in CR LF, added to the reply).
"""
import binascii
import json
import os
import select
import threading
import time

_active = [0, 0]
_active_lock = threading.Lock()


def _write_concurrency(record):
    path = os.path.join(record, "concurrency")
    with open(path + ".tmp", "w", encoding="ascii") as f:
        f.write("%d %d\n" % (_active[0], _active[1]))
    os.replace(path + ".tmp", path)


def _echo(handler, body):
    path, _, query = handler.path.partition("?")
    headers = {}
    for name, value in handler.headers.items():
        headers.setdefault(name.lower(), []).append(value)
    return json.dumps({
        "method": handler.command,
        "path": path,
        "query": query,
        "headers": headers,
        "body": body.decode("utf-8", "replace"),
        "body_hex": binascii.hexlify(body).decode("ascii"),
    })


def _read_body(handler):
    length = int(handler.headers.get("Content-Length") or 0)
    return handler.rfile.read(length) if length > 0 else b""


def _status_line(text, default):
    code, _, reason = (text or default).partition(" ")
    return "HTTP/1.1 %d %s\r\n" % (int(code), reason)


def _send(handler, body_text):
    h = handler.headers
    out = b""
    if h.get("X-Peer-Interim"):
        out += (_status_line(h.get("X-Peer-Interim"), "100 Continue") + "\r\n").encode("latin-1")
    out += _status_line(h.get("X-Peer-Status"), "200 OK").encode("latin-1")
    data = body_text.encode("utf-8")
    if h.get("X-Peer-Body-Hex") is not None:
        data = binascii.unhexlify(h.get("X-Peer-Body-Hex"))
    lines = "Content-Type: %s\r\n" % h.get("X-Peer-Type", "application/json")
    if handler.command == "HEAD":
        lines += "X-Echo-Hex: %s\r\n" % binascii.hexlify(body_text.encode("utf-8")).decode("ascii")
        data = b""
    lines += "Content-Length: %d\r\n" % len(data)
    out += lines.encode("latin-1")
    if h.get("X-Peer-Head-Hex"):
        out += binascii.unhexlify(h.get("X-Peer-Head-Hex"))
    out += b"Connection: close\r\n\r\n" + data
    handler.close_connection = True
    handler.wfile.write(out)
    handler.wfile.flush()


def _client_gone(handler, seconds):
    ready, _, _ = select.select([handler.connection], [], [], seconds)
    if not ready:
        return False
    try:
        return handler.connection.recv(1) == b""
    except OSError:
        return True


# The methods routed to handle(), which answers their /rest/ paths.
VERBS = ("GET", "PUT", "POST", "HEAD", "DELETE", "PATCH")


def handle(handler, args):
    """Serves a /rest/ request; False for any other path."""
    if not handler.path.startswith("/rest/"):
        return False
    body = _read_body(handler)
    route = handler.path[len("/rest/"):].partition("?")[0]
    if route == "stall":
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline and not _client_gone(handler, 0.05):
            pass
        handler.close_connection = True
        return True
    if route == "stream":
        handler.wfile.write(("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nConnection: close\r\n\r\n"
                             % handler.headers.get("X-Peer-Type", "application/json"))
                            .encode("latin-1"))
        chunk = b"7" * 65536
        try:
            while True:
                handler.wfile.write(chunk)
        except OSError:
            pass
        handler.close_connection = True
        return True
    if route == "hold":
        query = handler.path.partition("?")[2]
        gate = dict(p.partition("=")[::2] for p in query.split("&") if p).get("gate", "gate")
        with _active_lock:
            _active[0] += 1
            _active[1] = max(_active[1], _active[0])
            _write_concurrency(args.record)
        deadline = time.monotonic() + 600
        gone = False
        while time.monotonic() < deadline and not os.path.exists(os.path.join(args.record, gate)):
            gone = _client_gone(handler, 0.01)
            if gone:
                break
        with _active_lock:
            _active[0] -= 1
            _write_concurrency(args.record)
        if gone:
            handler.close_connection = True
            return True
    _send(handler, _echo(handler, body))
    return True
