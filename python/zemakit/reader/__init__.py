"""zemakit.reader."""
