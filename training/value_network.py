"""Pieces the families' cost-to-go trainers share: the tree as network inputs,
dense networks evaluated with bfloat16 hidden layers, and the optimiser and
allocator settings that keep a training step cheap on the CPU."""

from __future__ import annotations

import ctypes
from typing import Any, Callable, Dict, Optional

import torch
from torch import nn
from torch.nn import functional


def pair_count(qubits: int) -> int:
    return qubits * (qubits - 1) // 2


def tree_features(model_entry: Any) -> torch.Tensor:
    """The undirected adjacency above the diagonal, row by row, of a model with `qubits` and `edges`."""
    n = model_entry.qubits
    coupled = {(min(int(a), int(b)), max(int(a), int(b))) for a, b in model_entry.edges}
    return torch.tensor([1.0 if (i, j) in coupled else 0.0 for i in range(n) for j in range(i + 1, n)])


def _fused_linear_relu() -> Optional[Callable[..., torch.Tensor]]:
    """oneDNN's matrix product with the ReLU applied in place, where torch has it."""
    try:
        if torch.backends.mkldnn.is_available():
            return torch.ops.mkldnn._linear_pointwise
    except (AttributeError, RuntimeError):
        pass
    return None


_LINEAR_RELU = _fused_linear_relu()
try:
    COARSE = torch.bfloat16 if torch.ops.mkldnn._is_mkldnn_bf16_supported() else torch.float32
except (AttributeError, RuntimeError):
    COARSE = torch.float32


def _linear_relu(inputs: torch.Tensor, layer: nn.Linear) -> torch.Tensor:
    weight, bias = layer.weight.to(inputs.dtype), layer.bias.to(inputs.dtype)
    if _LINEAR_RELU is not None:
        return _LINEAR_RELU(inputs, weight, bias, "relu", [], "")
    return functional.linear(inputs, weight, bias).relu_()


@torch.no_grad()
def coarse_forward(network: nn.Sequential, inputs: torch.Tensor) -> torch.Tensor:
    """[batch] estimates of a dense value network (linear, ReLU, linear, ReLU, linear to
    one output) with its hidden layers in bfloat16 (where the CPU has it) and each
    product fused with its ReLU.

    Successor values are most of a training step's arithmetic (every edge of every
    state of two batches): this takes about a third of the float32 time. The inputs
    are 0/1, so they are exact; the hidden activations round to 3 significant digits
    and the last layer sums them in float32, which leaves the estimates within about
    0.01 CNOT of float32's (under 0.05 on the 7-qubit network), well under the
    label margin and the value loss."""
    hidden = _linear_relu(_linear_relu(inputs.to(COARSE), network[0]), network[2])
    return functional.linear(hidden.float(), network[4].weight, network[4].bias).squeeze(1)


def mixed_forward(network: nn.Sequential, inputs: torch.Tensor) -> torch.Tensor:
    """A training pass of a dense network (linear, activation, linear, activation,
    linear) with its hidden layers in bfloat16 where the CPU has it: about half the
    time of float32 forward and backward. The weights and their gradients stay
    float32, and the last layer runs in float32, so a value estimate near 30 is not
    rounded to bfloat16's steps of 1/8."""
    if COARSE == torch.float32:
        return network(inputs)
    with torch.autocast("cpu", dtype=COARSE):
        hidden = network[3](network[2](network[1](network[0](inputs))))
    return network[4](hidden.float())


def keep_freed_memory() -> None:
    """Lets glibc keep freed blocks for reuse instead of handing every large tensor
    back to the kernel: a step allocates and frees tens of megabytes, and mapping
    them afresh (page faults, zeroing) was a tenth of the training's CPU time."""
    trim_threshold, mmap_threshold = -1, -3  # mallopt's M_TRIM_THRESHOLD, M_MMAP_THRESHOLD
    try:
        mallopt = ctypes.CDLL("libc.so.6").mallopt
    except (OSError, AttributeError):  # not glibc: nothing to tune
        return
    mallopt(mmap_threshold, 1 << 30)
    mallopt(trim_threshold, 1 << 30)


def adam(parameters, learning_rate: float) -> torch.optim.Optimizer:
    """Adam as one fused kernel where torch has it for the CPU: the per-tensor
    version took as long as the backward pass of the value network."""
    parameters = list(parameters)
    try:
        return torch.optim.Adam(parameters, lr=learning_rate, fused=True)
    except (RuntimeError, TypeError):
        return torch.optim.Adam(parameters, lr=learning_rate)


def resume_optimizer(optimizer: torch.optim.Optimizer, saved: Dict[str, Any]) -> None:
    """Loads a saved optimizer state without taking over its choice of kernel (a
    checkpoint written by the per-tensor version would switch fusing off)."""
    fused = optimizer.defaults.get("fused")
    optimizer.load_state_dict(saved)
    for group in optimizer.param_groups:
        group["fused"] = fused


def follow_when_fitted(state: Dict[str, Any], lagging: nn.Module, value: nn.Module, loss: float, config: Any) -> None:
    """Counts a value step and syncs the lagging copy every `config.target_sync` steps, or sooner once V fits
    its targets (loss under `config.sync_loss`, at least `config.min_sync_gap` steps after the last sync):
    each sync can raise the estimates by about one CNOT, so syncing on fit lets long distances build up
    quickly while the targets are easy to fit. `state` keeps "since_sync" and "syncs"."""
    state["since_sync"] += 1
    fitted = state["since_sync"] >= config.min_sync_gap and loss < config.sync_loss
    if fitted or state["since_sync"] >= config.target_sync:
        lagging.load_state_dict(value.state_dict())
        state["since_sync"] = 0
        state["syncs"] += 1
