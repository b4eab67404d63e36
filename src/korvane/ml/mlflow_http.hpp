// korvane/ml/mlflow_http.hpp: the bounds the MLflow tracker and MLflowCallback put on MLflow's HTTP requests
// for their own calls, so that an unreachable or silent tracking server costs seconds, not minutes.
#pragma once

#include "pyglue/library_front.hpp"

namespace korvane::ml {

/// While it lives, MLflow's requests wait at most 5 s for a connection or a read
/// (MLFLOW_HTTP_REQUEST_TIMEOUT, MLflow's default 120), are retried at most once
/// (MLFLOW_HTTP_REQUEST_MAX_RETRIES, MLflow's default 7 with a back-off of minutes) and do not wait for a
/// Retry-After (MLFLOW_HTTP_RESPECT_RETRY_AFTER_HEADER false), unless the user has set these variables:
/// then theirs hold. MLflow reads them at each request.
class mlflow_http_bounds {
public:
    mlflow_http_bounds();

private:
    pyglue::scoped_environment_defaults env_;
};

}  // namespace korvane::ml
