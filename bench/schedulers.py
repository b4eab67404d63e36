"""Scheduler steps: korvane against the closed forms in pure Python and PyTorch's schedulers.

PyTorch's schedulers also write the optimizer's parameter groups at each step.
"""
import math
import time

from korvane.ml.schedulers import CosineAnnealingLR, CyclicLR

N = 200_000


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return (time.perf_counter() - t) / N * 1e9, out


def ours_cosine():
    s = CosineAnnealingLR(0.1, 1000)
    return [s.step() for _ in range(N)]


def python_cosine():
    return [0.0 + (0.1 - 0.0) * (1 + math.cos(math.pi * e / 1000)) / 2 for e in range(N)]


def ours_cyclic():
    s = CyclicLR(0.001, 0.1, 500)
    return [s.step() for _ in range(N)]


def python_cyclic():
    out = []
    for i in range(N):
        cycle = math.floor(1 + i / (2 * 500))
        x = abs(i / 500 - 2 * cycle + 1)
        out.append(0.001 + ((0.1 - 0.001) * max(0, 1 - x)) * 1.0)
    return out


def main():
    for name, ours, peer in [("cosine", ours_cosine, python_cosine), ("cyclic", ours_cyclic, python_cyclic)]:
        a, ra = timed(ours)
        b, rb = timed(peer)
        assert ra == rb, name
        print(f"{name}: korvane {a:.0f} ns/step, pure Python {b:.0f} ns/step")
    try:
        import torch
    except ImportError:
        return
    opt = torch.optim.SGD([torch.zeros(1, requires_grad=True)], lr=0.1)
    t = torch.optim.lr_scheduler.CosineAnnealingLR(opt, 1000)
    n = 20_000
    start = time.perf_counter()
    for _ in range(n):
        opt.step()
        t.step()
    print(f"cosine: PyTorch {(time.perf_counter() - start) / n * 1e9:.0f} ns/step (with optimizer.step)")


if __name__ == "__main__":
    main()
