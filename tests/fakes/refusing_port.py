"""A loopback port in front of a local stand-in's server that refuses chosen connection attempts: attempt i
(counted from 1) finds nothing listening when i is in `refused` and is handed to the server otherwise, the
way a service behind a restarting load balancer is reached. Attempts are the connects made from this process,
counted by an audit hook that runs in the connecting thread just before the connect, so each attempt meets
the port as planned."""

from __future__ import annotations

import socket
import sys
import threading
import time
from collections.abc import Iterable
from socketserver import BaseServer

_ports: list[RefusingPort] = []  # the ports started and not yet stopped
_hooked = False  # an audit hook cannot be removed: one, installed at the first start, serves every port


def _audit(event: str, args: tuple) -> None:
    if event == "socket.connect" and _ports:
        for port in list(_ports):
            if args[1] == port.address:
                port._before_connect()


class RefusingPort:
    def __init__(self, server: BaseServer, refused: Iterable[int], scheme: str = "http"):
        self.server = server  # accepted connections go to its process_request
        self.scheme = scheme
        self.refused = set(refused)
        self.attempts = 0  # connection attempts so far
        self._listener: socket.socket | None = self._listen(("127.0.0.1", 0))
        self.address = self._listener.getsockname()[:2]
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.address[0]}:{self.address[1]}"

    def start(self) -> RefusingPort:
        global _hooked
        if not _hooked:
            sys.addaudithook(_audit)
            _hooked = True
        _ports.append(self)
        self._thread = threading.Thread(target=self._accept, name="refusing-port", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        _ports.remove(self)
        self._stopping.set()
        self._thread.join()
        with self._lock:
            if self._listener is not None:
                self._listener.close()
                self._listener = None

    @staticmethod
    def _listen(address) -> socket.socket:
        listener = socket.create_server(address)  # SO_REUSEADDR: the port can listen again at once
        listener.setblocking(False)
        return listener

    def _before_connect(self) -> None:
        with self._lock:
            self.attempts += 1
            if self.attempts in self.refused:
                if self._listener is not None:
                    self._listener.close()
                    self._listener = None
            elif self._listener is None:
                self._listener = self._listen(self.address)

    def _accept(self) -> None:
        while not self._stopping.is_set():
            accepted = None
            with self._lock:  # never closed while an accept runs
                if self._listener is not None:
                    try:
                        accepted = self._listener.accept()
                    except BlockingIOError:
                        pass
            if accepted is None:
                time.sleep(0.005)
                continue
            accepted[0].setblocking(True)
            self.server.process_request(*accepted)
