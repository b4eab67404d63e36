"""Reading one logger's records from pytest's caplog."""


def messages(caplog, level=None, *, logger):
    """The messages `logger` wrote, in order; with `level`, only those at exactly that level."""
    return [r.getMessage() for r in caplog.records if r.name == logger and (level is None or r.levelno == level)]
