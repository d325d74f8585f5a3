// tavro._core's side of HTTP(S) sources: the bound HttpOptions, the header
// check, and the package's SourceError with the failure's errno and status.
#ifndef TAVRO_CORE_HTTP_OPTIONS_HPP
#define TAVRO_CORE_HTTP_OPTIONS_HPP

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>

#include "tavro/source/http_errors.hpp"
#include "tavro/source/http_source.hpp"

namespace tavro_core {

namespace nb = nanobind;

// Raises tavro.SourceError(message) with errno and status set from failure
// (None where it has none).
[[noreturn]] inline void raiseHttpError(const std::string& message, const tavro::HttpFailure& failure,
                                        const std::string& reason = {}) {
    nb::object cls = nb::module_::import_("tavro._errors").attr("SourceError");
    nb::object exc = cls(message);
    exc.attr("reason") = reason.empty() ? nb::object(nb::none()) : nb::object(nb::str(reason.c_str(), reason.size()));
    exc.attr("errno") = failure.errnum != 0 ? nb::object(nb::int_(failure.errnum)) : nb::none();
    exc.attr("status") = failure.status != 0 ? nb::object(nb::int_(failure.status)) : nb::none();
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw nb::python_error();
}

// HttpOptions, everything a URL source is opened with, and header_line
// (tavro::headerLine: its std::invalid_argument becomes ValueError). The repr
// of HttpOptions never shows the headers nor the proxy's password.
inline void bindHttp(nb::module_& m) {
    using tavro::HttpOptions;
    nb::class_<HttpOptions>(m, "HttpOptions")
        .def(nb::init<>())
        .def_rw("headers", &HttpOptions::headers)
        .def_rw("timeout", &HttpOptions::timeout)
        .def_rw("retries", &HttpOptions::retries)
        .def_rw("backoff", &HttpOptions::backoff)
        .def_rw("proxy_host", &HttpOptions::proxyHost)
        .def_rw("proxy_port", &HttpOptions::proxyPort)
        .def_rw("proxy_user", &HttpOptions::proxyUser)
        .def_rw("proxy_pass", &HttpOptions::proxyPass)
        .def_rw("verify_tls", &HttpOptions::verifyTls)
        .def("__repr__", [](const HttpOptions& o) {
            return "<HttpOptions, " + std::to_string(o.headers.size()) + " headers>";
        });
    m.def("header_line", &tavro::headerLine, nb::arg("name"), nb::arg("value"));
}

}  // namespace tavro_core

#endif  // TAVRO_CORE_HTTP_OPTIONS_HPP
