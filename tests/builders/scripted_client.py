"""A backend client for the async executor whose jobs follow a script and whose calls are recorded.

Jobs get the ids "job-0", "job-1", ... (or the ids of `job_ids`, when set). `status` maps a job id to its
status, or to an exception to raise; jobs not in it report `default_status`. A circuit's result is
`result_of(circuit)`, unless `results` holds a list for the job. `errors` maps a method name ("submit",
"results", "cancel") to an exception it raises. `log` records each call as (method, argument).
"""


class ScriptedClient:
    def __init__(self, default_status="completed"):
        self.default_status = default_status
        self.status = {}
        self.results = {}
        self.errors = {}
        self.job_ids = None
        self.batches = []
        self.log = []
        self.result_of = lambda circuit: {"echo": circuit}
        self._next = 0

    def _raise_if_scripted(self, method):
        error = self.errors.get(method)
        if error is not None:
            raise error

    async def submit_batch(self, circuits):
        self.log.append(("submit", len(circuits)))
        self._raise_if_scripted("submit")
        job_id = next(self.job_ids) if self.job_ids is not None else f"job-{self._next}"
        self._next += 1
        self.batches.append((job_id, list(circuits)))
        return job_id

    async def get_status(self, job_id):
        self.log.append(("status", job_id))
        status = self.status.get(job_id, self.default_status)
        if isinstance(status, BaseException):
            raise status
        return status

    async def get_results(self, job_id):
        self.log.append(("results", job_id))
        self._raise_if_scripted("results")
        if job_id in self.results:
            return self.results[job_id]
        circuits = next(c for j, c in self.batches if j == job_id)
        return [self.result_of(c) for c in circuits]

    async def cancel_job(self, job_id):
        self.log.append(("cancel", job_id))
        self._raise_if_scripted("cancel")
        return True

    def calls(self, method):
        return [arg for m, arg in self.log if m == method]
