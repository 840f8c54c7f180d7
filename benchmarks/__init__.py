"""Benchmarks of korvex against classical baselines: `python -m benchmarks --help`.

Each family generates seeded random targets, runs the module on them in a
child process (so a call that never returns can be stopped), verifies every
result independently of the module, runs classical baselines on the same
targets and writes bench-results/<family>.json and a PNG.
"""
