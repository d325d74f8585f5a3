// Raising the package's own exceptions (tavro._errors) from the binding.
#ifndef TAVRO_CORE_PACKAGE_ERRORS_HPP
#define TAVRO_CORE_PACKAGE_ERRORS_HPP

#include <nanobind/nanobind.h>

#include <string>

namespace tavro_core {

namespace nb = nanobind;

// Raises tavro.<name>(message) with cause (a reference it takes over, may be
// null) as __cause__ and reason (when not empty) as its reason.
[[noreturn]] inline void raisePackageError(const char* name, const std::string& message, PyObject* cause,
                                           const std::string& reason = {}) {
    nb::object cls = nb::module_::import_("tavro._errors").attr(name);
    nb::object exc = cls(message);
    if (!reason.empty()) {
        exc.attr("reason") = nb::str(reason.c_str(), reason.size());
    }
    if (cause != nullptr) {
        PyException_SetCause(exc.ptr(), cause);
    }
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw nb::python_error();
}

}  // namespace tavro_core

#endif  // TAVRO_CORE_PACKAGE_ERRORS_HPP
