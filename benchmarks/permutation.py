"""Placeholder."""
from .common import EngineMissing


def run(settings):
    raise EngineMissing("not yet benchmarked")
