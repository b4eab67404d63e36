"""A loopback HTTP server whose every answer is valid but trickles, one byte per `delay` seconds: the
stand-in for a service behind a congested link, where no single read waits long and a per-read time-out
never fires. `body` is the JSON answer to every request; with `headers_too` the status line and headers
trickle as well. A connection ends when the client gives up or the server stops."""

from __future__ import annotations

import http.server
import json
import threading


class TrickleServer:
    def __init__(self, body, delay: float = 0.2, headers_too: bool = False):
        self.body = json.dumps(body).encode()
        self.delay = delay
        self.headers_too = headers_too
        self.requests = 0  # requests received so far
        self._server: http.server.ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
        self._stopping = threading.Event()

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self) -> TrickleServer:
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                fake.requests += 1
                length = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(length)
                head = (
                    f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {len(fake.body)}\r\n\r\n"
                ).encode()
                if not fake.headers_too:
                    self.wfile.write(head)
                    self.wfile.flush()
                    head = b""
                try:
                    for i in range(len(head) + len(fake.body)):
                        if fake._stopping.wait(fake.delay):
                            return
                        self.wfile.write((head + fake.body)[i : i + 1])
                        self.wfile.flush()
                except OSError:  # the client gave up
                    self.close_connection = True

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _answer

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._stopping.clear()
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, name="trickle-server", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._thread is not None:
            self._stopping.set()
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._thread = None
