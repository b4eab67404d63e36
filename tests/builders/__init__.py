"""Shared test builders and helpers: circuits and records that several test packages build, in-process stand-in
backends and clients, log capture and isolated subprocess runs."""
