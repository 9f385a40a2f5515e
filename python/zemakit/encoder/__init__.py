"""zemakit.encoder."""
