"""CallbackList dispatch: 10^6 on_batch_end(i, logs) calls over eight no-op Python callbacks, against a
plain Python loop and keras.callbacks.CallbackList over eight no-op keras callbacks (keras's own list, no
model attached). Every side runs once to warm up, then the sides take turns over rounds; prints minimum and
median ns per call and korvane's ratios (below 1 = korvane faster)."""

from korvane.ml.callbacks import Callback, CallbackList
from sidebyside import compare, machine

N, ROUNDS = 10**6, 3


class NoOp(Callback):
    def on_batch_end(self, batch, logs=None):
        pass


def ours(n):
    lst = CallbackList([NoOp() for _ in range(8)])
    logs = {"loss": 0.5}
    hook = lst.on_batch_end
    for i in range(n):
        hook(i, logs)


def plain(n):
    cbs = [NoOp() for _ in range(8)]
    logs = {"loss": 0.5}
    for i in range(n):
        for c in cbs:
            c.on_batch_end(i, logs)


def main():
    print(f"{machine()}; {ROUNDS} rounds after a warm-up (min / median ns per call)")
    sides = {"korvane": lambda: ours(N), "plain loop": lambda: plain(N)}
    try:
        import keras
    except ImportError:
        keras = None
        print("keras not installed: skipped")
    if keras is not None:

        class KerasNoOp(keras.callbacks.Callback):
            def on_batch_end(self, batch, logs=None):
                pass

        def with_keras(n):
            lst = keras.callbacks.CallbackList([KerasNoOp() for _ in range(8)])
            logs = {"loss": 0.5}
            for i in range(n):
                lst.on_batch_end(i, logs)

        sides["keras"] = lambda: with_keras(N // 10)
    times = compare(sides, ROUNDS)
    if keras is not None:
        times.runs[2] = [t * 10 for t in times.runs[2]]  # N // 10 calls
    print(times.line("on_batch_end", unit=1e9 / N, suffix="ns"))


if __name__ == "__main__":
    main()
