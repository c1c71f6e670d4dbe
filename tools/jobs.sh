# Sourced by the build, test and example scripts: the parallel job count,
# JOBS=N when set (a positive whole number), else every core.
jobs="${JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "JOBS=$jobs: give the number of parallel jobs as a positive whole number" >&2
  exit 2
fi
