"""The eight training losses of the torch back end, each against a direct numpy computation,
with and without non-finite targets, and the set-up that picks and refuses them."""

import math
import types

import numpy as np
import pytest

torch = pytest.importorskip("torch")
losses = pytest.importorskip("zemakit.encoder.cudafit.losses")
training = pytest.importorskip("zemakit.encoder.cudafit.training")

B, C = 9, 6


def _rows(elem, finite):
    """Per-row mean of ``elem`` over the finite entries (0 without one), averaged over rows."""
    per_row = [e[f].mean() if f.any() else 0.0 for e, f in zip(elem, finite)]
    return float(np.mean(per_row))


def _masked(p, t):
    finite = np.isfinite(t)
    return finite, np.where(finite, p - np.where(finite, t, 0.0), 0.0), np.where(finite, t, 0.0)


def ref_mse(p, t):
    finite, d, _ = _masked(p, t)
    return _rows(d**2, finite)


def ref_rel(floors):
    def loss(p, t):
        finite, d, safe = _masked(p, t)
        floor = np.array([floors.get(c, floors["all"]) for c in range(t.shape[1])])
        return _rows((d / np.maximum(np.abs(safe), floor)) ** 2, finite)

    return loss


def ref_l1(p, t):
    finite, d, _ = _masked(p, t)
    return _rows(np.abs(d), finite)


def ref_sam(p, t):
    finite, _, safe = _masked(p, t)
    angles = []
    for pr, tr, f in zip(p, safe, finite):
        if not f.any():
            angles.append(0.0)
            continue
        pr = np.where(f, pr, 0.0)
        cos = pr @ tr / (np.linalg.norm(pr) * np.linalg.norm(tr) + 1e-8)
        angles.append(math.acos(min(max(cos, -0.9999999), 0.9999999)))
    return float(np.mean(angles))


def ref_weighted(weights):
    def loss(p, t):
        finite, d, _ = _masked(p, t)
        return _rows(d**2 * weights, finite)

    return loss


def fake_comp(values=None, mask=None, data_range=((0.0, 1.0),), use_log=False, source=None):
    return types.SimpleNamespace(
        cpu_values=values, cpu_mask=mask, device="cpu", streaming_source=source,
        meta_info={"data_range": [list(r) for r in data_range], "use_log": use_log},
    )


def set_up_loss(comp, loss_type, force_zero_training=False):
    run = training.TrainingRun(comp, loss_type=loss_type, force_zero_training=force_zero_training)
    run._set_up_loss()
    return run


def batch(seed, non_finite):
    rng = np.random.default_rng(seed)
    p = rng.normal(0.5, 0.3, (B, C))
    t = rng.normal(0.5, 0.3, (B, C))
    if non_finite:
        t[0, 1], t[2, 4], t[5, 0] = np.nan, np.inf, -np.inf
        t[3, :] = np.nan  # a row without any finite target
    return p, t


@pytest.fixture
def values():
    rng = np.random.default_rng(7)
    return torch.from_numpy(rng.random((40, C)).astype(np.float32))


def rrmse_weights(values, data_range, rows=None):
    """(normalised weights, their raw mean, band power) over ``rows``, NaN values left out."""
    ranges = np.asarray(data_range, dtype=np.float64)
    reps = C // len(ranges)
    lo, span = np.tile(ranges[:, 0], reps), np.tile(ranges[:, 1] - ranges[:, 0], reps)
    phys = values.numpy().astype(np.float64)[rows if rows is not None else slice(None)]
    phys = phys * span + lo
    power = np.nan_to_num(np.nanmean(phys**2, axis=0), nan=0.0) if len(phys) else np.zeros(C)
    power = np.maximum(power, 1e-4)
    w = span**2 / power
    return w / w.mean(), w.mean(), power


LOSSES = [
    ("MSE", "Using MSE Loss.", ref_mse),
    ("MSE_REL", "Using relative MSE Loss.", ref_rel({"all": 0.05})),
    ("MSE_REL03", "Using relative MSE Loss (min scale 0.03).", ref_rel({"all": 0.03})),
    ("MSE_REL_B3_03", "Using relative MSE Loss (B3 min scale 0.03, others 0.05).",
     ref_rel({"all": 0.05, 2: 0.03})),
    ("MSE_RRMSE", "Using global band-wise RRMSE Loss.", None),
    ("L1", "Using L1 Loss.", ref_l1),
    ("MSE_SAM", "Using MSE_SAM Loss.", lambda p, t: ref_mse(p, t) + 0.01 * ref_sam(p, t)),
    ("MSE_LAI_FPAR", "Using MSE_LAI_FPAR Loss.",
     lambda p, t: ref_mse(p[:, :1], t[:, :1]) + 5 * ref_mse(p[:, 1:2], t[:, 1:2])),
]


@pytest.mark.parametrize("non_finite", [False, True], ids=["finite", "non-finite"])
@pytest.mark.parametrize("loss_type,line,ref", LOSSES, ids=[x[0] for x in LOSSES])
def test_loss_matches_direct_computation(loss_type, line, ref, non_finite, values, capsys):
    data_range = [(0.0, 2.0), (-1.0, 1.0), (0.0, 10.0)]
    comp = fake_comp(values, torch.ones(40, dtype=torch.bool), data_range)
    run = set_up_loss(comp, loss_type)
    assert capsys.readouterr().out.splitlines()[-1] == line
    if ref is None:
        weights, scale, _ = rrmse_weights(values, data_range)
        assert run.rrmse_scale == pytest.approx(scale)
        ref = ref_weighted(weights)
    p, t = batch(3, non_finite)
    preds = torch.tensor(p, dtype=torch.float32, requires_grad=True)
    targets = torch.tensor(t, dtype=torch.float32)
    loss = run.compute_loss(preds, targets, 0)
    assert loss.dim() == 0
    assert float(loss) == pytest.approx(ref(p.astype(np.float32), t.astype(np.float32)), rel=1e-5)
    # A non-finite target sends no gradient, and nothing non-finite reaches the weights.
    (grad,) = torch.autograd.grad(loss, preds)
    assert torch.isfinite(grad).all()
    assert (grad[~torch.isfinite(targets)] == 0).all()
    if not non_finite and loss_type not in ("MSE_SAM", "MSE_LAI_FPAR"):
        # With every target finite the per-row form is the plain mean over all elements.
        plain = {"MSE": (p - t) ** 2, "L1": np.abs(p - t)}.get(loss_type)
        if plain is not None:
            assert float(loss) == pytest.approx(plain.mean(), rel=1e-5)


def test_loss_arguments_by_name_and_position(values):
    run = set_up_loss(fake_comp(values, torch.ones(40, dtype=torch.bool)), "MSE")
    p, t = (torch.tensor(x, dtype=torch.float32) for x in batch(1, False))
    assert float(run.compute_loss(p, t, 3, torch.zeros(B, 3))) == float(
        run.compute_loss(preds=p, targets=t, step=3)
    )


def test_relative_floor_only_on_third_channel():
    loss = losses.RelativeMSELoss(0.05, {2: 0.03})
    zeros = torch.zeros(1, 3)
    preds = torch.full((1, 3), 0.01)
    # |target| 0 everywhere: the scale is the floor, 0.03 on channel 2 alone.
    expected = np.mean([(0.01 / 0.05) ** 2, (0.01 / 0.05) ** 2, (0.01 / 0.03) ** 2])
    assert float(loss(preds, zeros)) == pytest.approx(expected, rel=1e-6)
    two = float(loss(preds[:, :2], zeros[:, :2]))
    assert two == pytest.approx((0.01 / 0.05) ** 2, rel=1e-6)


@pytest.mark.parametrize(
    "pred,target,angle",
    [
        ([[0.0, 0.0, 0.0]], [[1.0, 2.0, 3.0]], math.pi / 2),
        ([[1.0, 2.0, 3.0]], [[1.0, 2.0, 3.0]], math.acos(0.9999999)),
        ([[1.0, 0.0, 9.0]], [[1.0, 0.0, np.nan]], math.acos(0.9999999)),
        ([[1.0, 1.0, 1.0]], [[np.nan, np.nan, np.nan]], 0.0),
    ],
    ids=["zero-prediction", "identical", "finite-part-identical", "no-finite-target"],
)
def test_spectral_angle_cases(pred, target, angle):
    value = losses.SAMLoss()(torch.tensor(pred), torch.tensor(target))
    assert float(value) == pytest.approx(angle, abs=2e-4)


def test_masked_mse_rows():
    mse = losses.MaskedMSELoss()
    preds = torch.tensor([[1.0, 1.0, 1.0, 1.0], [0.0, 0.0, 0.0, 0.0]])
    targets = torch.tensor([[0.0, 3.0, np.nan, np.inf], [np.nan] * 4])
    # Row 0 averages its two finite targets, row 1 adds 0 and still counts.
    assert float(mse(preds, targets)) == pytest.approx((1 + 4) / 2 / 2)


@pytest.mark.parametrize(
    "data_range,channels,repeats_ok",
    [([(0.0, 4.0)], 6, True), ([(0, 1), (0, 2), (0, 3)], 6, True), ([(0, 1)] * 4, 6, False)],
    ids=["one-pair", "three-rows", "four-rows"],
)
def test_band_weights_data_ranges(data_range, channels, repeats_ok, values, capsys):
    comp = fake_comp(values, torch.ones(40, dtype=torch.bool), data_range)
    if not repeats_ok:
        message = "^MSE_RRMSE output dimension does not match band data ranges$"
        with pytest.raises(ValueError, match=message):
            set_up_loss(comp, "MSE_RRMSE")
        return
    run = set_up_loss(comp, "MSE_RRMSE")
    weights, scale, power = rrmse_weights(values, data_range)
    np.testing.assert_allclose(run.rrmse_loss_weights.numpy(), weights, rtol=1e-6)
    assert run.rrmse_loss_weights.dtype == torch.float32
    assert run.rrmse_scale == pytest.approx(scale)
    expected = ("TCNN loss: global band-wise relative MSE (power="
                + np.array2string(power, precision=4)
                + ", weights=" + np.array2string(weights, precision=3) + ")")
    assert capsys.readouterr().out.splitlines() == [expected, "Using global band-wise RRMSE Loss."]


@pytest.mark.parametrize("force_zero_training", [False, True])
def test_band_weights_follow_mask_and_skip_non_finite(force_zero_training, values):
    data_range = [(0.0, 2.0), (0.0, 1.0), (0.0, 3.0)]
    mask = torch.zeros(40, dtype=torch.bool)
    mask[::3] = True
    with_nan = values.clone()
    with_nan[3, 1] = float("nan")  # a valid row (3 is a multiple of 3)
    comp = fake_comp(with_nan, mask, data_range)
    run = set_up_loss(comp, "MSE_RRMSE", force_zero_training=force_zero_training)
    rows = None if force_zero_training else mask.numpy()
    weights, scale, _ = rrmse_weights(with_nan, data_range, rows)
    np.testing.assert_allclose(run.rrmse_loss_weights.numpy(), weights, rtol=1e-6)
    assert run.rrmse_scale == pytest.approx(scale)


def test_band_weights_without_rows(values):
    # Every row masked out: each band power is the floor, so the weights follow the spans.
    ranges = [(0.0, 2.0), (0.0, 1.0), (0.0, 3.0)]
    comp = fake_comp(values, torch.zeros(40, dtype=torch.bool), ranges)
    run = set_up_loss(comp, "MSE_RRMSE")
    spans = np.tile([2.0, 1.0, 3.0], 2) ** 2
    np.testing.assert_allclose(run.rrmse_loss_weights.numpy(), spans / spans.mean(), rtol=1e-6)


@pytest.mark.parametrize(
    "loss_type,comp_kw,message",
    [
        ("mse", {}, "Unknown loss_type 'mse'"),
        ("S2_SR", {}, "Unknown loss_type 'S2_SR'"),
        ("MSE_RRMSE", {"values": None},
         "^TCNN MSE_RRMSE requires materialized CPU training values$"),
        ("MSE_RRMSE", {"use_log": True}, "^MSE_RRMSE is not supported together with use_log$"),
        ("MSE_LAI_FPAR", {"narrow": True}, "needs two target channels"),
        ("MSE_LAI_FPAR", {"values": None, "source": types.SimpleNamespace(n_bands=1)},
         "the training data have 1"),
    ],
    ids=["lower-case", "S2_SR", "rrmse-streamed", "rrmse-log", "lai-one-band", "lai-source"],
)
def test_refused_loss_types(loss_type, comp_kw, message, values, capsys):
    narrow = comp_kw.pop("narrow", False)
    kw = {"values": values[:, :1] if narrow else values, "mask": torch.ones(40, dtype=torch.bool)}
    kw.update(comp_kw)
    with pytest.raises(ValueError, match=message):
        set_up_loss(fake_comp(**kw), loss_type)
    assert "Using" not in capsys.readouterr().out
