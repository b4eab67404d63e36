"""Adam steps against torch.optim.Adam on the same gradients."""

import numpy as np
import pytest
from korvane.workflows.hybrid_loop import ParameterUpdate

torch = pytest.importorskip("torch")


@pytest.mark.parametrize("lr, shape", [(0.01, (257,)), (0.3, (4, 5))])
def test_adam_matches_torch(lr, shape):
    rng = np.random.default_rng(11)
    start = rng.standard_normal(shape)
    grads = [rng.standard_normal(shape) * 10.0 ** rng.uniform(-3, 3) for _ in range(50)]
    weight = torch.tensor(start, dtype=torch.float64, requires_grad=True)
    opt = torch.optim.Adam([weight], lr=lr, betas=(0.9, 0.999), eps=1e-8)
    u = ParameterUpdate(lr, "adam")
    p = start
    for g in grads:
        weight.grad = torch.from_numpy(g.copy())
        opt.step()
        p = u.update(p, g)
        np.testing.assert_allclose(p, weight.detach().numpy(), rtol=0, atol=1e-12)
