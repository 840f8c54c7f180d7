"""Training of the 29 built-in linear-function policies (entry point:
``python -m training.linear_function``)."""
