// korvane/ml/mlflow_http.cpp: the HTTP bounds of the MLflow tracker and MLflowCallback.
#include "korvane/ml/mlflow_http.hpp"
#include "pyglue/pyglue.hpp"

#include <cmath>

namespace korvane::ml {

namespace {

constexpr double default_timeout_s = 5;

/// MLFLOW_HTTP_REQUEST_TIMEOUT as MLflow reads it (an int), or the default when it is not a positive number.
double request_timeout_s() {
    nb::object value = pyglue::import("os").attr("environ").attr("get")("MLFLOW_HTTP_REQUEST_TIMEOUT");
    if (!PyUnicode_Check(value.ptr())) return default_timeout_s;
    const char* text = PyUnicode_AsUTF8(value.ptr());
    if (!text) {
        PyErr_Clear();
        return default_timeout_s;
    }
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    return end != text && std::isfinite(seconds) && seconds > 0 ? seconds : default_timeout_s;
}

}  // namespace

mlflow_http_bounds::mlflow_http_bounds()
    : env_({{"MLFLOW_HTTP_REQUEST_TIMEOUT", "5"},
            {"MLFLOW_HTTP_REQUEST_MAX_RETRIES", "1"},
            {"MLFLOW_HTTP_RESPECT_RETRY_AFTER_HEADER", "false"}}),
      deadline_(request_timeout_s(), true) {}

}  // namespace korvane::ml
