"""Adam steps on a 10^6-element float64 vector: korvane's ParameterUpdate against the same formulas in NumPy and
torch.optim.Adam on the CPU, all fed the same gradients. korvane must equal NumPy bit for bit.
"""
import time

import numpy as np

from korvane.workflows.hybrid_loop import ParameterUpdate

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
    t = time.perf_counter()
    for g in grads:
        p = u.update(p, g)
    return time.perf_counter() - t, p


def numpy_adam(start, grads):
    params, m, v = start, np.zeros_like(start), np.zeros_like(start)
    t0 = time.perf_counter()
    for t, g in enumerate(grads, 1):
        m = 0.9 * m + (1 - 0.9) * g
        v = 0.999 * v + (1 - 0.999) * g ** 2
        m_hat = m / (1 - 0.9 ** t)
        v_hat = v / (1 - 0.999 ** t)
        params = params - (LR * m_hat) / (np.sqrt(v_hat) + 1e-8)
    return time.perf_counter() - t0, params


def torch_adam(start, grads):
    import torch

    w = torch.tensor(start, dtype=torch.float64, requires_grad=True)
    opt = torch.optim.Adam([w], lr=LR, betas=(0.9, 0.999), eps=1e-8)
    tg = [torch.from_numpy(g) for g in grads]
    t = time.perf_counter()
    for g in tg:
        w.grad = g
        opt.step()
    return time.perf_counter() - t, w.detach().numpy()


def main():
    grads = gradients()
    start = np.random.default_rng(1).standard_normal(N)
    ours(start, grads[:5])  # warm the allocator
    a, pa = ours(start, grads)
    b, pb = numpy_adam(start, grads)
    assert pa.tobytes() == pb.tobytes(), "korvane differs from NumPy"
    print(f"korvane {a / STEPS * 1e3:.3f} ms/step, NumPy {b / STEPS * 1e3:.3f} ms/step, ratio NumPy/korvane {b / a:.2f}")
    try:
        import torch
    except ImportError:
        return
    for threads in sorted({1, torch.get_num_threads()}):
        torch.set_num_threads(threads)
        c, pc = torch_adam(start, grads)
        err = float(np.max(np.abs(pc - pa)))
        print(f"torch.optim.Adam ({threads} threads) {c / STEPS * 1e3:.3f} ms/step, ratio torch/korvane "
              f"{c / a:.2f}, max |difference| {err:.1e}")


if __name__ == "__main__":
    main()
