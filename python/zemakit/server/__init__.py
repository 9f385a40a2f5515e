"""What an API server builds on: services over loaded containers."""
