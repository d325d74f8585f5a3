// The hand-off of decoded floats to NumPy, through the module's SampleBuffer
// (tavro_py/sample_buffer.hpp).
#include "module.hpp"

#include <utility>

#include "tavro_py/sample_buffer.hpp"

namespace tavro_native {

PyTypeObject SampleBufferType = tavro::py::makeSampleBufferType("_tavro_native.SampleBuffer");

// Hands the record's floats to a new SampleBuffer (the growable array is
// taken over, nothing is copied). ValueError when there are none.
Ref wrap_samples(tavro::OpusAudio& res) {
    if (res.samples.empty()) {
        PyErr_SetString(PyExc_ValueError, "Cannot create the sample array from a null pointer");
        return Ref();
    }
    return tavro::py::newSampleBuffer(&SampleBufferType, res.samples);
}

// np.asarray(buffer). Consumes the caller's reference to the buffer.
Ref samples_to_array(Ref buffer) {
    Ref np = lookup_global("np");
    if (!np) {
        return Ref();
    }
    Ref asarray = Ref::steal(PyObject_GetAttrString(np.get(), "asarray"));
    if (!asarray) {
        return Ref();
    }
    return Ref::steal(PyObject_CallFunctionObjArgs(asarray.get(), buffer.get(), nullptr));
}

}  // namespace tavro_native
