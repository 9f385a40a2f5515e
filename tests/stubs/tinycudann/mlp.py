"""Fully fused ReLU MLP in plain torch, with tiny-cuda-nn's parameter layout.

No biases; every matrix is row-major (out, in). The input is padded to a multiple of 16
with ones, which stand in for the missing bias; the last matrix has its rows padded to a
multiple of 16 and only the first ``n_output_dims`` outputs are returned.
"""

import math

import numpy as np
import torch

from .grid import uniform01

ALIGNMENT = 16


def padded(n):
    return (int(n) + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT


def matrix_shapes(n_input_dims, n_output_dims, n_neurons, n_hidden_layers):
    """(rows, cols) of each weight matrix, in the order they sit in ``params``."""
    shapes = [(n_neurons, padded(n_input_dims))]
    shapes += [(n_neurons, n_neurons)] * (n_hidden_layers - 1)
    shapes.append((padded(n_output_dims), n_neurons))
    return shapes


class Network(torch.nn.Module):
    """tinycudann.Network with otype "FullyFusedMLP", ReLU hidden layers, no output activation."""

    def __init__(self, n_input_dims, n_output_dims, network_config, seed=1337):
        super().__init__()
        config = dict(network_config)
        if config.get("otype") != "FullyFusedMLP":
            raise ValueError(f"Network otype {config.get('otype')!r} is not supported (use 'FullyFusedMLP')")
        if config.get("activation", "ReLU") != "ReLU":
            raise ValueError(f"activation {config.get('activation')!r} is not supported (use 'ReLU')")
        if config.get("output_activation", "None") != "None":
            raise ValueError(
                f"output_activation {config.get('output_activation')!r} is not supported (use 'None')"
            )
        self.n_input_dims = int(n_input_dims)
        self.n_output_dims = int(n_output_dims)
        self.n_neurons = int(config.get("n_neurons", 128))
        self.n_hidden_layers = int(config.get("n_hidden_layers", 2))
        if self.n_input_dims < 1 or self.n_output_dims < 1:
            raise ValueError("n_input_dims and n_output_dims must be at least 1")
        if self.n_neurons < 1 or self.n_neurons % ALIGNMENT or self.n_hidden_layers < 1:
            raise ValueError("n_neurons must be a positive multiple of 16 and n_hidden_layers at least 1")
        self.network_config = network_config
        self.seed = seed
        self.dtype = torch.float32
        self.shapes = matrix_shapes(
            self.n_input_dims, self.n_output_dims, self.n_neurons, self.n_hidden_layers
        )
        parts, start = [], 0
        for rows, cols in self.shapes:
            # Xavier uniform over the padded shape.
            bound = math.sqrt(6.0 / (rows + cols))
            parts.append((2 * uniform01(seed, rows * cols, start) - 1) * bound)
            start += rows * cols
        initial = np.concatenate(parts).astype(np.float32)
        self.params = torch.nn.Parameter(torch.from_numpy(initial), requires_grad=True)

    def matrices(self):
        """Views of ``params`` as the weight matrices, first layer first."""
        out, start = [], 0
        for rows, cols in self.shapes:
            out.append(self.params[start : start + rows * cols].view(rows, cols))
            start += rows * cols
        return out

    def forward(self, x):
        x = torch.as_tensor(x).to(torch.float32)
        if x.dim() != 2 or x.shape[1] != self.n_input_dims:
            raise ValueError(f"expected (B, {self.n_input_dims}) inputs, got {tuple(x.shape)}")
        pad = padded(self.n_input_dims) - self.n_input_dims
        if pad:
            x = torch.cat([x, torch.ones(x.shape[0], pad, dtype=torch.float32)], dim=1)
        mats = self.matrices()
        h = x
        for w in mats[:-1]:
            h = torch.relu(h @ w.t())
        return (h @ mats[-1].t())[:, : self.n_output_dims]

    def extra_repr(self):
        return (
            f"n_input_dims={self.n_input_dims}, n_output_dims={self.n_output_dims}, "
            f"n_neurons={self.n_neurons}, n_hidden_layers={self.n_hidden_layers}"
        )
