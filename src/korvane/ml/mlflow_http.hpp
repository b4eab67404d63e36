// korvane/ml/mlflow_http.hpp: the bounds the MLflow tracker and MLflowCallback put on MLflow's HTTP requests
// for their own calls, so that an unreachable, silent or trickling tracking server costs seconds, not minutes.
#pragma once

#include "pyglue/library_front.hpp"
#include "pyglue/request_deadline.hpp"

namespace korvane::ml {

/// While it lives, MLflow's requests wait at most 5 s for a connection or a read
/// (MLFLOW_HTTP_REQUEST_TIMEOUT, MLflow's default 120), are retried at most once
/// (MLFLOW_HTTP_REQUEST_MAX_RETRIES, MLflow's default 7 with a back-off of minutes) and do not wait for a
/// Retry-After (MLFLOW_HTTP_RESPECT_RETRY_AFTER_HEADER false), unless the user has set these variables:
/// then theirs hold. MLflow reads them at each request. Each answer, body included, must also be complete
/// within MLFLOW_HTTP_REQUEST_TIMEOUT seconds of the request's last send, or its connection is shut down
/// (a per-read time-out never ends an answer that trickles).
class mlflow_http_bounds {
public:
    mlflow_http_bounds();

private:
    pyglue::scoped_environment_defaults env_;
    pyglue::request_deadline deadline_;  // made after env_, from the time-out it leaves
};

}  // namespace korvane::ml
