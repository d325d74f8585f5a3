"""tavro where ML loaders decode audio: ``tavro.integrations.lhotse``,
``tavro.integrations.datasets`` and ``tavro.integrations.torch``.

Each module imports its library only when it is itself imported; importing
``tavro`` or this package imports none of them. Install a library with its
extra (``pip install "tavro[lhotse]"``, ``tavro[datasets]``, ``tavro[torch]``).
"""
