"""Training of the module's embedded policy networks.

Shared parts live at this level (catalogue, weight files, checkpoints, manifest,
progress, set-valued loss, the command lines' common flow); each family has its
own subpackage with one entry point, for example ``python -m training.linear_function``.
"""
