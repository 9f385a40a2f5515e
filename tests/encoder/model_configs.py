"""The small native model configuration the encoder tests train and save.

Import it by this plain name (``from model_configs import make_config``): a ``conftest`` import
would be ambiguous, as other test folders have their own conftest module."""


def make_config(n_bands=3, **overrides):
    """A small model configuration of the native profile; `overrides` add or replace keys."""
    config = {
        "type": "ZEMANetwork", "n_bands": n_bands,
        "xy_hash_size": 10, "xy_base_resolution": 4, "xy_n_levels": 3,
        "xy_per_level_scale": 2.0, "xy_features_per_level": 2,
        "t_hash_size": 10, "t_base_resolution": 2, "t_n_levels": 2,
        "t_per_level_scale": 2.0, "t_features_per_level": 2,
        "spatial_scale": 1.0, "decoder_hidden": 16, "n_hidden_layers": 1,
        "spatial_dims": 2, "temporal_mode": "hash3d", "norm_mode": 3,
    }
    config.update(overrides)
    return config
