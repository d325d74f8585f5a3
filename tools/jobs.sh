# Runs independent stages side by side, each with a log of its own; sourced by
# tools/test.sh and tools/sanitize.sh.
#
#   job NAME LOG COMMAND [ARGS...]   starts COMMAND (a program or a shell function)
#                                    in the background, its output into LOG
#   jobs_wait                        waits for every job started since the last
#                                    jobs_wait, prints each log whole (a failed
#                                    job's last, with its status) and fails when
#                                    any job failed
#
# A job runs under the caller's `set -euo pipefail`: a function that chains
# steps stops at its first failing step, as it would in the foreground (the
# command is started asynchronously inside the job's subshell, the one context
# where errexit is not switched off by checking its status). A job may start and
# wait for jobs of its own.

_job_names=()
_job_pids=()
_job_logs=()

job() {
    local name=$1 log=$2
    shift 2
    mkdir -p "$(dirname "$log")"
    (
        _job_names=() _job_pids=() _job_logs=()
        start=$SECONDS
        "$@" &
        status=0
        wait $! || status=$?
        echo "$status $((SECONDS - start))" >"$log.status"
        exit "$status"
    ) >"$log" 2>&1 &
    _job_names+=("$name")
    _job_pids+=($!)
    _job_logs+=("$log")
    printf 'jobs: started %s (%ds so far; log %s)\n' "$name" "$SECONDS" "$log"
}

jobs_wait() {
    local i status seconds failed=() statuses=() times=()
    for i in "${!_job_pids[@]}"; do
        status=0
        wait "${_job_pids[$i]}" || status=$?
        seconds=?
        [ -f "${_job_logs[$i]}.status" ] && read -r _ seconds <"${_job_logs[$i]}.status"
        statuses[$i]=$status
        times[$i]=$seconds
        if [ "$status" -eq 0 ]; then
            printf '\n==== %s: passed in %s s (log %s)\n' "${_job_names[$i]}" "$seconds" "${_job_logs[$i]}"
            cat "${_job_logs[$i]}"
        else
            failed+=("$i")
        fi
    done
    local names=()
    for i in "${failed[@]}"; do
        names+=("${_job_names[$i]}")
        {
            printf '\n==== %s: FAILED (status %s) after %s s; its log (%s) whole:\n' \
                "${_job_names[$i]}" "${statuses[$i]}" "${times[$i]}" "${_job_logs[$i]}"
            cat "${_job_logs[$i]}"
            printf '==== end of %s: FAILED\n' "${_job_names[$i]}"
        } >&2
    done
    _job_names=() _job_pids=() _job_logs=()
    if [ "${#failed[@]}" -gt 0 ]; then
        echo "jobs: failed: ${names[*]}" >&2
        return 1
    fi
    return 0
}
