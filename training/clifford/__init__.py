"""Training of the Clifford policies: ``python -m training.clifford``."""
