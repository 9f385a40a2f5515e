"""The losses of the torch back end's training run.

Every loss reads only the finite targets: a NaN or infinite target adds nothing and sends no
gradient. Each row is averaged over its finite channels and the rows are then averaged, a row
without any finite target adding 0 and still counting; with all targets finite this is the
plain mean over every element.

This is Python because the losses are torch modules.
"""

import torch
from torch import nn

__all__ = [
    "LOSS_TYPES",
    "MaskedMSELoss",
    "RelativeMSELoss",
    "BandWeightedMSELoss",
    "MaskedL1Loss",
    "SAMLoss",
]

LOSS_TYPES = (
    "MSE", "MSE_REL", "MSE_REL03", "MSE_REL_B3_03", "MSE_RRMSE", "L1", "MSE_SAM", "MSE_LAI_FPAR",
)


def _finite_targets(targets):
    finite = torch.isfinite(targets)
    return finite, torch.where(finite, targets, torch.zeros_like(targets))


def masked_diff(preds, targets):
    finite, safe = _finite_targets(targets)
    return finite, safe, torch.where(finite, preds - safe, torch.zeros_like(preds))


def _row_mean(values, finite):
    count = finite.sum(dim=1).to(torch.float32).clamp_min(1e-8).to(values.dtype)
    return (values.sum(dim=1) / count).mean()


def row_squared_error(preds, targets):
    """Per row, the mean squared error over the finite targets (0 for a row without one)."""
    finite, _, diff = masked_diff(preds, targets)
    count = finite.sum(dim=1).to(torch.float32).clamp_min(1e-8).to(diff.dtype)
    return (diff * diff).sum(dim=1) / count


class MaskedMSELoss(nn.Module):
    """Mean squared error per query over its finite targets, averaged over the queries."""

    def forward(self, preds, targets):
        finite, _, diff = masked_diff(preds, targets)
        return _row_mean(diff * diff, finite)


class RelativeMSELoss(nn.Module):
    """Squared error relative to max(|target|, floor).

    Parameters
    ----------
    floor : float
        Smallest scale of every channel.
    channel_floors : dict of int to float, optional
        Other floors for single channel indices (channels past the width are ignored).
    """

    def __init__(self, floor, channel_floors=None):
        super().__init__()
        self.floor = float(floor)
        self.channel_floors = dict(channel_floors or {})

    def forward(self, preds, targets):
        finite, safe, diff = masked_diff(preds, targets)
        if self.channel_floors:
            floors = torch.full(
                (targets.shape[1],), self.floor, dtype=targets.dtype, device=targets.device
            )
            for channel, value in self.channel_floors.items():
                if channel < targets.shape[1]:
                    floors[channel] = value
            scale = torch.maximum(safe.abs(), floors)
        else:
            scale = safe.abs().clamp_min(self.floor)
        ratio = diff / scale
        return _row_mean(ratio * ratio, finite)


class BandWeightedMSELoss(nn.Module):
    """Squared error times a fixed weight per channel."""

    def __init__(self, weights):
        super().__init__()
        self.register_buffer("weights", weights)

    def forward(self, preds, targets):
        finite, _, diff = masked_diff(preds, targets)
        return _row_mean(diff * diff * self.weights, finite)


class MaskedL1Loss(nn.Module):
    """Mean absolute error over the finite targets."""

    def forward(self, preds, targets):
        finite, _, diff = masked_diff(preds, targets)
        return _row_mean(diff.abs(), finite)


class SAMLoss(nn.Module):
    """Spectral angle (radians) between prediction and target rows, over the finite channels."""

    def __init__(self):
        super().__init__()

    def forward(self, pred, target):
        finite, safe = _finite_targets(target)
        pred = torch.where(finite, pred, torch.zeros_like(pred))
        dot = (pred * safe).sum(dim=1)
        cos_sim = dot / (pred.norm(dim=1) * safe.norm(dim=1) + 1e-8)
        cos_sim = cos_sim.clamp(-0.9999999, 0.9999999)
        sam = torch.acos(cos_sim)
        return torch.where(finite.any(dim=1), sam, torch.zeros_like(sam)).mean()
