// korvane/ml/mlflow_http.cpp: the HTTP bounds of the MLflow tracker and MLflowCallback.
#include "korvane/ml/mlflow_http.hpp"

namespace korvane::ml {

mlflow_http_bounds::mlflow_http_bounds()
    : env_({{"MLFLOW_HTTP_REQUEST_TIMEOUT", "5"},
            {"MLFLOW_HTTP_REQUEST_MAX_RETRIES", "1"},
            {"MLFLOW_HTTP_RESPECT_RETRY_AFTER_HEADER", "false"}}) {}

}  // namespace korvane::ml
