"""Type information for the _tavro_native extension module."""

from typing import Any, Dict, SupportsIndex, SupportsInt, Union

import numpy as np
import numpy.typing as npt

__test__: Dict[str, Any]

class _Encodable:
    def encode(self) -> Union[bytes, bytearray]: ...

class OpusAudio:
    samples: npt.NDArray[np.float32]
    input_sample_rate: int
    output_gain: int
    mapping_family: int
    size_in_bytes: int
    duration: float
    num_streams: int
    pre_skip: int
    channel_count: int
    vendor: str
    def __init__(
        self,
        samples: Any,
        input_sample_rate: Any,
        output_gain: Any,
        mapping_family: Any,
        size_in_bytes: Any,
        duration: Any,
        num_streams: Any,
        pre_skip: Any,
        channel_count: Any,
        vendor: Any,
    ) -> None: ...

def open_file(filepath: Union[str, _Encodable], /) -> OpusAudio: ...
def open_url(
    url: str,
    proxy_host: str = "",
    proxy_port: Union[int, SupportsInt, SupportsIndex] = 8080,
    skip_ssl_cert_check: object = False,
) -> OpusAudio: ...
