"""zemakit.models."""
