"""Local stand-ins for outside services, each a real server on 127.0.0.1 started by a fixture."""
