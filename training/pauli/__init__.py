"""Training of the Pauli-network policies; see training/README.md."""
