"""Adam steps on a 10^6-element float64 vector: korvane's ParameterUpdate against the same formulas in NumPy and
torch.optim.Adam on the CPU (at its default thread count, and on one thread), all fed the same gradients.
korvane must equal NumPy bit for bit. All warmed, then alternating over rounds; ms per step, minimum / median,
and the ratios korvane / peer.
"""

import numpy as np
from korvane.workflows.hybrid_loop import ParameterUpdate
from sidebyside import compare, machine

N = 1_000_000
STEPS = 200
LR = 0.01


def gradients():
    rng = np.random.default_rng(0)
    pool = [rng.standard_normal(N) * 10.0 ** rng.uniform(-3, 3) for _ in range(4)]
    return [pool[k % len(pool)] for k in range(STEPS)]


def ours(start, grads):
    u = ParameterUpdate(LR, "adam")
    p = start
    for g in grads:
        p = u.update(p, g)
    return p


def numpy_adam(start, grads):
    params, m, v = start, np.zeros_like(start), np.zeros_like(start)
    for t, g in enumerate(grads, 1):
        m = 0.9 * m + (1 - 0.9) * g
        v = 0.999 * v + (1 - 0.999) * g**2
        m_hat = m / (1 - 0.9**t)
        v_hat = v / (1 - 0.999**t)
        params = params - (LR * m_hat) / (np.sqrt(v_hat) + 1e-8)
    return params


def torch_adam(start, grads, threads):
    import torch

    torch.set_num_threads(threads)
    w = torch.tensor(start, dtype=torch.float64, requires_grad=True)
    opt = torch.optim.Adam([w], lr=LR, betas=(0.9, 0.999), eps=1e-8)
    tg = [torch.from_numpy(g) for g in grads]
    for g in tg:
        w.grad = g
        opt.step()
    return w.detach().numpy()


def main():
    grads = gradients()
    start = np.random.default_rng(1).standard_normal(N)
    pa = ours(start, grads)
    assert pa.tobytes() == numpy_adam(start, grads).tobytes(), "korvane differs from NumPy"
    sides = {"korvane": lambda: ours(start, grads), "numpy": lambda: numpy_adam(start, grads)}
    try:
        import torch

        default = torch.get_num_threads()
        for threads in sorted({1, default}):
            err = float(np.max(np.abs(torch_adam(start, grads, threads) - pa)))
            print(f"torch.optim.Adam ({threads} threads): max |difference| from korvane {err:.1e}")
            sides[f"torch {threads} thr"] = lambda threads=threads: torch_adam(start, grads, threads)
    except ImportError:
        pass
    print(machine())
    print(compare(sides, rounds=3, warm=0).line("ms per step", unit=1e3 / STEPS))


if __name__ == "__main__":
    main()
