"""The neural field of the tiny-cuda-nn back end, as a torch module.

A static 2-D hash grid over (x, y), a temporal branch (a 3-D hash grid over
(spatial_scale * x, spatial_scale * y, t), or a latent code over (x, y) times a time
encoding) and a fully fused ReLU MLP that emits every band of a bh x bw pixel block. The
trainable parameters are exactly the flat ``params`` of the tiny-cuda-nn sub-modules, so a
chunk's weights payload is their concatenation (layout in docs/field.md).

This is Python because it is a ``torch.nn.Module``; everything else of the field is C++.
One network belongs to one reader or trainer and is used from one thread at a time.
"""

import torch

try:
    import tinycudann as tcnn
except ImportError as error:  # the module still loads; only construction refuses
    tcnn = None
    _TCNN_IMPORT_ERROR = error
else:
    _TCNN_IMPORT_ERROR = None

__all__ = ["ZEMANetwork"]

_MISSING_TCNN = (
    "ZEMANetwork requires tinycudann. Install it with:\n"
    "  pip install git+https://github.com/NVlabs/tiny-cuda-nn/#subdirectory=bindings/torch\n"
    "Or use backend='torch' for pure PyTorch inference."
)

# Fixed sizes of the deformation branch; they are not part of the model configuration.
_DEFORM_GRID = (3, 4, 2, 14, 16, 1.5)  # n_input_dims, levels, features, log2 size, base, scale
_DEFORM_MLP = (2, 64, 1)  # n_output_dims, n_neurons, n_hidden_layers
_DEFORMATION_SPATIAL_SCALE = 0.1
_OFFSET_SCALE = 0.001
_REF_T_EPSILON = 1e-6


def _hash_grid(n_input_dims, n_levels, features_per_level, log2_hashmap_size, base_resolution,
               per_level_scale):
    return tcnn.Encoding(
        n_input_dims=n_input_dims,
        encoding_config={
            "otype": "HashGrid",
            "n_levels": n_levels,
            "n_features_per_level": features_per_level,
            "log2_hashmap_size": log2_hashmap_size,
            "base_resolution": base_resolution,
            "per_level_scale": per_level_scale,
        },
    )


def _mlp(n_input_dims, n_output_dims, n_neurons, n_hidden_layers):
    return tcnn.Network(
        n_input_dims=n_input_dims,
        n_output_dims=n_output_dims,
        network_config={
            "otype": "FullyFusedMLP",
            "activation": "ReLU",
            "output_activation": "None",
            "n_neurons": n_neurons,
            "n_hidden_layers": n_hidden_layers,
        },
    )


def _full_precision(device):
    # The tiny-cuda-nn modules pick their own precision; autocast would fight them.
    return torch.autocast(device_type=device.type, enabled=False)


class ZEMANetwork(torch.nn.Module):
    """Hash-grid neural field over tiny-cuda-nn: (x, y, t) -> every band of a pixel block.

    Parameters
    ----------
    n_output_dims : int
        Bands per pixel.
    xy_hash_size, xy_base_resolution, xy_n_levels, xy_per_level_scale, xy_features_per_level
        The spatial grid: log2 of a level's table size, coarsest resolution, level count,
        resolution factor between levels, features per level.
    t_hash_size, t_base_resolution, t_n_levels, t_per_level_scale, t_features_per_level
        The same five for the 3-D phenology grid.
    spatial_scale : float
        Factor on x and y ahead of the phenology grid.
    decoder_hidden, n_hidden_layers : int
        Width and hidden-layer count of the decoder MLP.
    spatial_dims : int, default 2
        Stored and reported in ``config_params`` only.
    enable_deformation : bool, default False
        Build the branch that shifts (x, y) by small learned offsets.
    ref_t_for_deformation : float, default -1.0
        Time at which the offsets are forced to zero; active when it is 0.0 or more.
    disable_temporal : bool, default False
        Build no temporal branch.
    block_size : sequence of int, default (1, 1)
        Pixels per output block, (bh, bw).
    temporal_mode : str, default "hash3d"
        "latent" for the latent code branch, anything else for the phenology grid.
    code_* , t1d_* : optional
        The latent code grid over (x, y) and the time grid over (t, 0); required when
        ``temporal_mode`` is "latent" and the temporal branch is on.

    Raises
    ------
    ImportError
        tinycudann is not installed.
    AssertionError
        In the latent branch, the code and time grids have different output widths.
    IndexError
        ``block_size`` has fewer than two elements.
    """

    def __init__(
        self,
        n_output_dims,
        xy_hash_size,
        xy_base_resolution,
        xy_n_levels,
        xy_per_level_scale,
        xy_features_per_level,
        t_hash_size,
        t_base_resolution,
        t_n_levels,
        t_per_level_scale,
        t_features_per_level,
        spatial_scale,
        decoder_hidden,
        n_hidden_layers,
        spatial_dims=2,
        enable_deformation=False,
        ref_t_for_deformation=-1.0,
        disable_temporal=False,
        block_size=(1, 1),
        temporal_mode="hash3d",
        code_hash_size=None,
        code_base_resolution=None,
        code_n_levels=None,
        code_per_level_scale=None,
        code_features_per_level=None,
        t1d_hash_size=None,
        t1d_base_resolution=None,
        t1d_n_levels=None,
        t1d_per_level_scale=None,
        t1d_features_per_level=None,
    ):
        if tcnn is None:
            raise ImportError(_MISSING_TCNN) from _TCNN_IMPORT_ERROR
        super().__init__()
        self.spatial_dims = spatial_dims
        self.spatial_scale = spatial_scale
        self.enable_deformation = enable_deformation
        self.deformation_spatial_scale = None
        self.ref_t_for_deformation = ref_t_for_deformation
        self.disable_temporal = bool(disable_temporal)
        self.temporal_mode = str(temporal_mode)
        self.block_size = (int(block_size[0]), int(block_size[1]))
        self.block_pixels = self.block_size[0] * self.block_size[1]
        self.n_bands = int(n_output_dims)
        decoder_output_dim = self.n_bands * self.block_pixels
        latent = not self.disable_temporal and self.temporal_mode == "latent"

        self.config_params = {
            "n_output_dims": n_output_dims,
            "n_bands": n_output_dims,
            "block_size": list(self.block_size),
            "block_pixels": self.block_pixels,
            "decoder_output_dim": decoder_output_dim,
            "xy_hash_size": xy_hash_size,
            "xy_base_resolution": xy_base_resolution,
            "xy_n_levels": xy_n_levels,
            "xy_per_level_scale": xy_per_level_scale,
            "xy_features_per_level": xy_features_per_level,
            "t_hash_size": t_hash_size,
            "t_base_resolution": t_base_resolution,
            "t_n_levels": t_n_levels,
            "t_per_level_scale": t_per_level_scale,
            "t_features_per_level": t_features_per_level,
            "spatial_scale": spatial_scale,
            "decoder_hidden": decoder_hidden,
            "n_hidden_layers": n_hidden_layers,
            "spatial_dims": spatial_dims,
            "disable_temporal": self.disable_temporal,
            "temporal_mode": self.temporal_mode,
        }
        if latent:
            self.config_params.update(
                code_hash_size=code_hash_size,
                code_base_resolution=code_base_resolution,
                code_n_levels=code_n_levels,
                code_per_level_scale=code_per_level_scale,
                code_features_per_level=code_features_per_level,
                t1d_hash_size=t1d_hash_size,
                t1d_base_resolution=t1d_base_resolution,
                t1d_n_levels=t1d_n_levels,
                t1d_per_level_scale=t1d_per_level_scale,
                t1d_features_per_level=t1d_features_per_level,
            )

        if self.enable_deformation:
            self.deformation_spatial_scale = _DEFORMATION_SPATIAL_SCALE
            self.enc_deform = _hash_grid(*_DEFORM_GRID)
            n_out, n_neurons, n_hidden = _DEFORM_MLP
            self.net_deform = _mlp(self.enc_deform.n_output_dims, n_out, n_neurons, n_hidden)

        self.enc_spatial = _hash_grid(
            2, xy_n_levels, xy_features_per_level, xy_hash_size, xy_base_resolution,
            xy_per_level_scale,
        )
        dim_spatial = self.enc_spatial.n_output_dims
        self.enc_code = None
        self.enc_time = None
        if self.disable_temporal:
            self.enc_phenology = None
            decoder_input_dim = dim_spatial
        elif latent:
            self.enc_phenology = None
            self.enc_code = _hash_grid(
                2, code_n_levels, code_features_per_level, code_hash_size, code_base_resolution,
                code_per_level_scale,
            )
            self.enc_time = _hash_grid(
                2, t1d_n_levels, t1d_features_per_level, t1d_hash_size, t1d_base_resolution,
                t1d_per_level_scale,
            )
            code_dims = self.enc_code.n_output_dims
            time_dims = self.enc_time.n_output_dims
            if code_dims != time_dims:
                # Raised, not asserted: the product below needs equal widths even under -O.
                raise AssertionError(
                    "latent mode: enc_code and enc_time must have equal output dims "
                    f"({code_dims} vs {time_dims})"
                )
            decoder_input_dim = dim_spatial + code_dims
        else:
            self.enc_phenology = _hash_grid(
                3, t_n_levels, t_features_per_level, t_hash_size, t_base_resolution,
                t_per_level_scale,
            )
            decoder_input_dim = dim_spatial + self.enc_phenology.n_output_dims

        self.decoder = _mlp(decoder_input_dim, decoder_output_dim, decoder_hidden, n_hidden_layers)

    def _loaded_modules(self):
        """Sub-modules in flat-buffer order; the deformation branch is never stored."""
        modules = [self.enc_spatial]
        if not self.disable_temporal:
            if self.temporal_mode == "latent":
                modules += [self.enc_code, self.enc_time]
            else:
                modules.append(self.enc_phenology)
        modules.append(self.decoder)
        return modules

    def forward(self, x):
        """Evaluate a batch of normalised coordinates.

        Parameters
        ----------
        x : torch.Tensor
            (B, 3) rows of (x, y, t) or (B, 4) rows of (x, y, z, t); z is ignored.

        Returns
        -------
        output : torch.Tensor
            (B, n_bands * bh * bw) float32.
        offsets : torch.Tensor or None
            (B, 2) float32 shifts added to (x, y) when the deformation branch exists.
        """
        x = x.to(torch.float32)
        coords_xy = x[:, :2].contiguous()
        coords_3d_raw = x if x.shape[1] == 3 else x[:, [0, 1, 3]].contiguous()
        offsets = None

        if self.enable_deformation:
            deform_input = torch.cat(
                [coords_3d_raw[:, :2] * self.deformation_spatial_scale, coords_3d_raw[:, 2:]],
                dim=1,
            )
            with _full_precision(x.device):
                feat_def = self.enc_deform(deform_input)
                offsets = self.net_deform(feat_def).to(torch.float32) * _OFFSET_SCALE
            if self.ref_t_for_deformation >= 0.0:
                t_input = x[:, -1]
                is_ref = (t_input - self.ref_t_for_deformation).abs() < _REF_T_EPSILON
                anchor_mask = (~is_ref).to(torch.float32).unsqueeze(1)
                offsets = offsets * anchor_mask
            coords_xy = coords_xy + offsets

        if self.disable_temporal:
            with _full_precision(x.device):
                output = self.decoder(self.enc_spatial(coords_xy))
        elif self.temporal_mode == "latent":
            coords_t = coords_3d_raw[:, 2]
            coords_t2 = torch.stack([coords_t, torch.zeros_like(coords_t)], dim=1)
            with _full_precision(x.device):
                feat_static = self.enc_spatial(coords_xy)
                feat_dynamic = self.enc_code(coords_xy) * self.enc_time(coords_t2)
                output = self.decoder(torch.cat([feat_static, feat_dynamic], dim=1))
        else:
            # The phenology grid sees the unshifted x and y.
            coords_coarse_3d = torch.cat(
                [coords_3d_raw[:, :2] * self.spatial_scale, coords_3d_raw[:, 2:]], dim=1
            )
            with _full_precision(x.device):
                feat_static = self.enc_spatial(coords_xy)
                feat_dynamic = self.enc_phenology(coords_coarse_3d)
                output = self.decoder(torch.cat([feat_static, feat_dynamic], dim=1))
        return output.to(torch.float32), offsets

    @property
    def params(self):
        """A new 1-D tensor: every sub-module's ``params`` in flat-buffer order, then the
        deformation branch when it exists."""
        modules = self._loaded_modules()
        if self.enable_deformation:
            modules += [self.enc_deform, self.net_deform]
        return torch.cat([module.params.reshape(-1) for module in modules])

    def load_weights_from_flat_buffer(self, buffer):
        """Copy a flat weight vector into the sub-modules, segment by segment.

        Parameters
        ----------
        buffer : torch.Tensor
            1-D, at least as long as the stored segments; a longer tail is not read.

        Raises
        ------
        RuntimeError
            The buffer is shorter than the segments need; earlier segments are loaded by then.
        """
        total = buffer.numel()
        offset = 0
        for module in self._loaded_modules():
            num_params = module.params.numel()
            if offset + num_params > total:
                raise RuntimeError(f"Buffer too small: need {offset + num_params}, got {total}")
            chunk = buffer[offset : offset + num_params]
            with torch.no_grad():
                module.params.copy_(chunk.reshape(module.params.shape))
            offset += num_params
        print(f"Weights loaded successfully. Total params: {offset}")
