"""Restart a local stand-in for a ComfyUI server and wait until it is back.

The stand-in listens on 127.0.0.1 only and behaves like a ComfyUI with a 4.2
or later manager: the old restart route is unknown to it (404 to a GET, 405
to a POST, as for any unknown path), and a POST to /api/v2/manager/reboot
drops the connection without a reply and stops listening, as a restarting
ComfyUI does; it comes back on the same port a moment later.  Its
statistics endpoint answers 200 whenever it is up.
"""

import logging
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from vorpix.comfyui.warden import ComfyUIManager

# The stand-in is local: never send its requests through a proxy.
os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"

DOWN_FOR = 0.8


class StandIn:
    def __init__(self):
        self.port = 0
        self.httpd = None
        self.lock = threading.Lock()
        self.closed = False
        self.up()

    def up(self):
        with self.lock:
            if self.closed:
                return
            self.httpd = ThreadingHTTPServer(("127.0.0.1", self.port), self.handler())
            self.port = self.httpd.server_address[1]
            threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
            print(f"   [stand-in] listening on port {self.port}")

    def down(self, why="restarting"):
        with self.lock:
            httpd, self.httpd = self.httpd, None
        if httpd:
            httpd.shutdown()
            httpd.server_close()
            print(f"   [stand-in] {why}, not listening")

    def close(self):
        with self.lock:
            self.closed = True
        self.down("stopped")

    def handler(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                print(f"   [stand-in] GET {self.path}")
                self.answer(200 if self.path == "/api/system_stats" else 404)

            def do_POST(self):
                print(f"   [stand-in] POST {self.path}")
                if self.path == "/api/v2/manager/reboot":
                    server.down()
                    threading.Timer(DOWN_FOR, server.up).start()
                    self.close_connection = True
                    return
                self.answer(405)

            def answer(self, status):
                self.send_response(status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        return Handler


handler = logging.StreamHandler(sys.stdout)
handler.setFormatter(logging.Formatter("   [%(levelname)s] %(message)s"))
logger = logging.getLogger("vorpix.comfyui.warden")
logger.addHandler(handler)
logger.setLevel(logging.DEBUG)
logger.propagate = False

stand_in = StandIn()
try:
    manager = ComfyUIManager(f"http://127.0.0.1:{stand_in.port}/", timeout=2, max_wait_seconds=10, poll_interval=0.25)
    print(f"reboot_api = {manager.reboot_api}")
    print(f"stats_api  = {manager.stats_api}")
    began = time.monotonic()
    ready = manager.run_reboot_and_wait()
    print(f"run_reboot_and_wait() -> {ready} after {time.monotonic() - began:.2f}s")

    # Nothing listening: the wait gives up when its time limit passes.
    stand_in.close()
    quick = ComfyUIManager(f"http://127.0.0.1:{stand_in.port}", timeout=1, max_wait_seconds=1, poll_interval=0.4)
    print(f"wait_service_ready() with the server gone -> {quick.wait_service_ready()}")
finally:
    stand_in.close()
    logger.removeHandler(handler)
