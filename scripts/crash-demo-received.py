#!/usr/bin/env python3
"""What the crash peer of the demo received (kwlib/testing/http_test_peer.py's record
folder): the first request's form fields, the second request's multipart fields and
the zip's entries with their sizes. The zip's files are extracted into OUT.

Usage: crash-demo-received.py RECORD OUT
"""
import io
import os
import sys
import urllib.parse
import zipfile

DELIMITER = b"---------------------------KETTLEWICK-------------------------"


def request_line(record, n):
    with open(os.path.join(record, "%03d.head" % n), "rb") as f:
        return f.read().split(b"\r\n", 1)[0].decode("latin-1")


def body(record, n):
    with open(os.path.join(record, "%03d.body" % n), "rb") as f:
        return f.read()


def main():
    record, out = sys.argv[1], sys.argv[2]
    if not os.path.exists(os.path.join(record, "001.body")):
        print("the peer received %d request(s), not the two of an upload" %
              len([n for n in os.listdir(record) if n.endswith(".body")]))
        return 1
    print(request_line(record, 0))
    for field in body(record, 0).decode("latin-1").split("&"):
        name, _, value = field.partition("=")
        print("  %s = %s" % (name, urllib.parse.unquote_plus(value)))
    print(request_line(record, 1))
    for part in body(record, 1).split(DELIMITER)[1:]:
        if part.startswith(b"--"):
            break
        head, _, data = part.partition(b"\r\n\r\n")
        data = data[:-2] if data.endswith(b"\r\n") else data
        disposition = [line for line in head.split(b"\r\n") if line.startswith(b"Content-Disposition")]
        fields = dict(item.strip().split(b"=", 1) for item in disposition[0].split(b";")[1:])
        name = fields[b"name"].strip(b'"').decode("latin-1")
        if b"filename" not in fields:
            print("  %s = %s" % (name, data.decode("latin-1")))
            continue
        filename = fields[b"filename"].strip(b'"').decode("latin-1")
        print("  %s: file %s, %d bytes" % (name, filename, len(data)))
        if name == "zip_file":
            with zipfile.ZipFile(io.BytesIO(data)) as archive:
                for entry in archive.infolist():
                    print("    %-60s %10d bytes" % (entry.filename, entry.file_size))
                archive.extractall(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
