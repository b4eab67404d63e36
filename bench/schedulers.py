"""Scheduler steps: korvane against the closed forms in pure Python and PyTorch's schedulers.

PyTorch's schedulers also write the optimizer's parameter groups at each step (timed with optimizer.step, at
PyTorch's defaults). Every side warmed, then alternating over rounds; ns per step, minimum / median, and the
ratios korvane / peer.
"""

import math

from korvane.ml.schedulers import CosineAnnealingLR, CyclicLR
from sidebyside import compare, machine

N = 200_000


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
    print(machine())
    sides = {
        "cosine": {"korvane": ours_cosine, "python": python_cosine},
        "cyclic": {"korvane": ours_cyclic, "python": python_cyclic},
    }
    try:
        import torch

        opt = torch.optim.SGD([torch.zeros(1, requires_grad=True)], lr=0.1)

        def torch_cosine():
            t = torch.optim.lr_scheduler.CosineAnnealingLR(opt, 1000)
            for _ in range(N):
                opt.step()
                t.step()

        sides["cosine"]["pytorch"] = torch_cosine
    except ImportError:
        pass
    for name, fns in sides.items():
        assert fns["korvane"]() == fns["python"](), name
        print(compare(fns, rounds=3).line(f"{name}, ns per step", unit=1e9 / N, suffix="ns"), flush=True)


if __name__ == "__main__":
    main()
