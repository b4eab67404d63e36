"""CallbackList dispatch: 10^6 on_batch_end(i, logs) calls over eight no-op Python callbacks, against a
plain Python loop and keras.callbacks.CallbackList over eight no-op keras callbacks."""

import time

from korvane.ml.callbacks import Callback, CallbackList

N = 10**6


class NoOp(Callback):
    def on_batch_end(self, batch, logs=None):
        pass


def per_call(fn, n):
    start = time.perf_counter()
    fn(n)
    return (time.perf_counter() - start) / n * 1e9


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
    t_ours = per_call(ours, N)
    t_plain = per_call(plain, N)
    print(f"korvane CallbackList : {t_ours:8.1f} ns/call")
    print(f"plain Python loop    : {t_plain:8.1f} ns/call  (ratio {t_plain / t_ours:.2f}x)")
    try:
        import keras
    except ImportError:
        print("keras not installed: skipped")
        return

    class KerasNoOp(keras.callbacks.Callback):
        def on_batch_end(self, batch, logs=None):
            pass

    def with_keras(n):
        lst = keras.callbacks.CallbackList([KerasNoOp() for _ in range(8)])
        logs = {"loss": 0.5}
        for i in range(n):
            lst.on_batch_end(i, logs)

    n = N // 10
    t_keras = per_call(with_keras, n)
    print(f"keras CallbackList   : {t_keras:8.1f} ns/call  (ratio {t_keras / t_ours:.2f}x, {n} calls)")


if __name__ == "__main__":
    main()
