# Install and packaging
