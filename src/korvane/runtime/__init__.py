"""Async execution runtime: the non-blocking executor, its result cache and its backend clients."""

from korvane.runtime.nonblocking_runner import AsyncQuantumExecutor

__all__ = ["AsyncQuantumExecutor"]
