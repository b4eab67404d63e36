"""A loopback TCP server that accepts every connection, reads whatever is sent and never answers: the
stand-in for a service that hangs (a tracking server behind a stuck proxy, say). Connections stay open
until the client gives up or the server stops."""

from __future__ import annotations

import selectors
import socket
import threading


class SilentServer:
    def __init__(self):
        self.accepted = 0  # connections accepted so far
        self._listener: socket.socket | None = None
        self._thread: threading.Thread | None = None
        self._stopping = threading.Event()

    @property
    def url(self) -> str:
        host, port = self._listener.getsockname()[:2]
        return f"http://{host}:{port}"

    def start(self) -> SilentServer:
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.setblocking(False)
        self._stopping.clear()
        self._thread = threading.Thread(target=self._serve, name="silent-server", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._thread is not None:
            self._stopping.set()
            self._thread.join()
            self._thread = None

    def _serve(self) -> None:
        with selectors.DefaultSelector() as selector:
            selector.register(self._listener, selectors.EVENT_READ)
            while not self._stopping.is_set():
                for key, _ in selector.select(timeout=0.05):
                    if key.fileobj is self._listener:
                        try:
                            connection, _ = self._listener.accept()
                        except BlockingIOError:
                            continue
                        connection.setblocking(False)
                        selector.register(connection, selectors.EVENT_READ)
                        self.accepted += 1
                        continue
                    try:
                        data = key.fileobj.recv(1 << 16)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError:
                        data = b""
                    if not data:  # the client gave up
                        selector.unregister(key.fileobj)
                        key.fileobj.close()
            for key in list(selector.get_map().values()):
                key.fileobj.close()
