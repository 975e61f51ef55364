#!/usr/bin/env python3
"""XML-RPC peer for tests: Python's xmlrpc.server on 127.0.0.1 (a free port, printed as
"PORT <n>") with one method, echo(x) -> x. HTTP/1.1, so connections persist.
Stops on SIGTERM.
"""
import os
import signal
import sys
import time
import threading
import xmlrpc.server


class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass


server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), requestHandler=Handler,
                                          logRequests=False, allow_none=True)
server.register_function(lambda value: value, "echo")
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
