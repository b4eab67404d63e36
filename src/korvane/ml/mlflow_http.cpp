// korvane/ml/mlflow_http.cpp: the HTTP bounds of the MLflow tracker and MLflowCallback.
#include "korvane/ml/mlflow_http.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>
#include <string>

using namespace pyglue::literals;

namespace korvane::ml {

namespace {

constexpr double default_timeout_s = 5;

/// MLFLOW_HTTP_REQUEST_TIMEOUT as MLflow reads it (an int), or the default when it is not a positive number.
double request_timeout_s() {
    nb::object value = pyglue::import("os").attr("environ"_n).attr("get"_n)("MLFLOW_HTTP_REQUEST_TIMEOUT");
    if (!PyUnicode_Check(value.ptr())) return default_timeout_s;
    std::string text;
    try {
        text = pyglue::utf8(value);
    } catch (nb::python_error&) {
        return default_timeout_s;  // a value with a lone surrogate
    }
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    return end != text.c_str() && std::isfinite(seconds) && seconds > 0 ? seconds : default_timeout_s;
}

}  // namespace

mlflow_http_bounds::mlflow_http_bounds()
    : env_({{"MLFLOW_HTTP_REQUEST_TIMEOUT", "5"},
            {"MLFLOW_HTTP_REQUEST_MAX_RETRIES", "1"},
            {"MLFLOW_HTTP_RESPECT_RETRY_AFTER_HEADER", "false"}}),
      deadline_(request_timeout_s(), pyglue::deadline_from::each_send) {}

}  // namespace korvane::ml
