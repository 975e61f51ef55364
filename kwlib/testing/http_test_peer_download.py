"""Download paths of the HTTP test peer: every HEAD or GET whose path starts with /dl/.

The file is generated: byte i is i % 251. Query parameters shape the replies:
  size=N            the file's length (default 0)
  head_stall=1      a HEAD is never answered (until the client goes away)
  head_status=C     a HEAD answers status C
  head_length=T     a HEAD's Content-Length header is the text T
  status=C          a GET answers status C with a short text body
  ignore_ranges=1   a GET answers 200 with the whole file, whatever its Range says
  no_content_range=1  a ranged GET answers 206 without Content-Range
  content_range=T   a ranged GET's Content-Range header is the text T
  stall_from=S&stall_after=K
                    a GET whose range starts at S (0 without Range) sends K bytes of
                    its body, then nothing more (until the client goes away)
  cut_after=K       a GET sends K bytes of its body, then closes the connection
  range_cap=N       a ranged GET answers at most N bytes (206, its Content-Range true)
  short_by=K        a GET's body and Content-Length are K bytes short of what its
                    status and Content-Range say (at least 0 bytes)
  rate=R            a GET's body goes out at R bytes a second on its connection, in
                    ten sends a second
Each request is logged as "<method> <path> <Range or -> <status>" to
<record>/download.log (status 0 for a HEAD that is never answered).
"""
import os
import threading
import time
import urllib.parse

_log_lock = threading.Lock()


def _log(handler, args, byte_range, status):
    path = handler.path.partition("?")[0]
    with _log_lock:
        with open(os.path.join(args.record, "download.log"), "a", encoding="ascii") as f:
            f.write("%s %s %s %d\n" % (handler.command, path, byte_range or "-", status))


_PATTERN = bytes(range(251))


def _body(start, end):
    offset = start % 251
    count = end - start
    return (_PATTERN * ((offset + count) // 251 + 1))[offset:offset + count]


def _send_body(handler, start, end, rate=0):
    if rate > 0:
        # Paced from the first send: send k goes at k tenths of a second.
        step = max(1, rate // 10)
        began = time.monotonic()
        at = start
        sends = 0
        while at < end:
            delay = began + sends / 10.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            stop = min(end, at + step)
            try:
                handler.wfile.write(_body(at, stop))
                handler.wfile.flush()
            except OSError:  # the client has gone (a part that has its range)
                handler.close_connection = True
                return
            at = stop
            sends += 1
        return
    step = 1 << 20
    at = start
    while at < end:
        stop = min(end, at + step)
        handler.wfile.write(_body(at, stop))
        at = stop


def _hold(handler):
    """Waits until the client goes away."""
    handler.wfile.flush()
    while True:
        try:
            if handler.connection.recv(1) == b"":
                break
        except OSError:
            break
    handler.close_connection = True


def _parse_range(text, size):
    if not text or not text.startswith("bytes="):
        return None
    first, _, last = text[6:].partition("-")
    start = int(first)
    end = int(last) + 1 if last else size
    return start, min(end, size)


# The methods routed to handle(), which answers their /dl/ paths.
VERBS = ("GET", "HEAD")


def handle(handler, args):
    path, _, query = handler.path.partition("?")
    if not path.startswith("/dl/"):
        return False
    options = dict(urllib.parse.parse_qsl(query))
    size = int(options.get("size", "0"))
    method = handler.command
    byte_range = handler.headers.get("Range")
    if method == "HEAD":
        if options.get("head_stall"):
            _log(handler, args, byte_range, 0)
            _hold(handler)
            return True
        status = int(options.get("head_status", "200"))
        _log(handler, args, byte_range, status)
        handler.send_response(status)
        handler.send_header("Content-Length", options.get("head_length", str(size)))
        handler.send_header("Accept-Ranges", "bytes")
        handler.end_headers()
        return True
    if "status" in options:
        status = int(options["status"])
        _log(handler, args, byte_range, status)
        data = b"not the file"
        handler.send_response(status)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)
        return True
    wanted = _parse_range(byte_range, size)
    if wanted is None or options.get("ignore_ranges"):
        status, start, end = 200, 0, size
    else:
        status, (start, end) = 206, wanted
        if "range_cap" in options:
            end = min(end, start + int(options["range_cap"]))
    _log(handler, args, byte_range, status)
    handler.send_response(status)
    sent_end = max(start, end - int(options.get("short_by", "0")))
    handler.send_header("Content-Length", str(sent_end - start))
    if status == 206 and not options.get("no_content_range"):
        handler.send_header("Content-Range",
                            options.get("content_range", "bytes %d-%d/%d" % (start, end - 1, size)))
    handler.end_headers()
    end = sent_end
    rate = int(options.get("rate", "0"))
    if "stall_from" in options and int(options["stall_from"]) == start:
        after = int(options.get("stall_after", "0"))
        _send_body(handler, start, min(end, start + after), rate)
        _hold(handler)
        return True
    if "cut_after" in options:
        _send_body(handler, start, min(end, start + int(options["cut_after"])), rate)
        handler.wfile.flush()
        handler.close_connection = True
        return True
    _send_body(handler, start, end, rate)
    return True
