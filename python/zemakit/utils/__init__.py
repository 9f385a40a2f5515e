"""zemakit.utils."""
