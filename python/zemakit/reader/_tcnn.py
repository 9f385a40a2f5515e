"""The reader's "tcnn" back end: the torch network of one chunk, built from its model
configuration and loaded from the chunk's flat weights. Everything else of a load is core's;
this is torch code, so it stays Python."""

import torch

# Constructor keyword, configuration key and the value used when the key is absent, in the
# order the network takes them.
_KEYWORDS = [
    ("n_output_dims", "n_bands", 1),
    ("xy_hash_size", "xy_hash_size", 19),
    ("xy_base_resolution", "xy_base_resolution", 512),
    ("xy_n_levels", "xy_n_levels", 9),
    ("xy_per_level_scale", "xy_per_level_scale", 1.43),
    ("xy_features_per_level", "xy_features_per_level", 4),
    ("t_hash_size", "t_hash_size", 21),
    ("t_base_resolution", "t_base_resolution", 16),
    ("t_n_levels", "t_n_levels", 9),
    ("t_per_level_scale", "t_per_level_scale", 1.43),
    ("t_features_per_level", "t_features_per_level", 4),
    ("spatial_scale", "spatial_scale", 1.0),
    ("decoder_hidden", "decoder_hidden", 128),
    ("n_hidden_layers", "n_hidden_layers", 6),
    ("spatial_dims", "spatial_dims", 3),
    ("disable_temporal", "disable_temporal", False),
    ("block_size", "block_size", (1, 1)),
    ("temporal_mode", "temporal_mode", "hash3d"),
] + [(p + s, p + s, None) for p in ("code", "t1d") for s in (
    "_hash_size", "_base_resolution", "_n_levels", "_per_level_scale", "_features_per_level")]


def network_keywords(cfg):
    """The network's constructor keywords for model configuration `cfg`."""
    kw = {name: cfg.get(key, default) for name, key, default in _KEYWORDS}
    kw["block_size"] = tuple(kw["block_size"])
    return kw


def build_network(reader, cfg, w_f32, device):
    """The chunk's network on `device`, loaded from `w_f32` (float32, shared, not copied on
    the host). The device copy lives on the reader as `w_tensor` until the network has it."""
    from zemakit.models.ZEMANetwork import ZEMANetwork

    reader.w_tensor = torch.from_numpy(w_f32).to(device)
    net = ZEMANetwork(**network_keywords(cfg)).to(device)
    net.load_weights_from_flat_buffer(reader.w_tensor)
    del reader.w_tensor
    return net


class NetworkForward:
    """The network as the reader evaluates it: eval mode, no gradients, float32 rows of
    normalised values back on the host. The network answers a pair; the offsets are unused."""

    def __init__(self, net, device):
        self.net, self.device = net, device

    def forward(self, coords):
        self.net.eval()
        with torch.no_grad():
            pred, _ = self.net(torch.from_numpy(coords).to(self.device))
        return pred.float().cpu().numpy()
