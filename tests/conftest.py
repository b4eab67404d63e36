"""Suite-wide fixtures."""

pytest_plugins = ["fakes.plugin"]
