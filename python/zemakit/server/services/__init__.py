"""Services of the API server: `cube_host` keeps loaded containers under identifiers."""
