"""Trainer of the routing policy: behaviour cloning of a distance-aware expert
on the engine's own routing episodes (through `_routing_probe`)."""
