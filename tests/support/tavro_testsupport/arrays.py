"""Comparing decoded arrays."""

import numpy as np


def assert_identical(got, want):
    """Same shape, dtype, C-contiguity and bits (so -0.0 differs from 0.0
    and a NaN equals itself)."""
    assert isinstance(got, np.ndarray)
    assert (got.shape, got.dtype, got.flags.c_contiguous) == (want.shape, want.dtype, True)
    assert got.tobytes() == want.tobytes()
