#!/bin/sh
# Runs a test command when the shared fixture it reads exists; otherwise says
# so and exits 77, which the test's SKIP_RETURN_CODE counts as skipped.
fixture=$1
shift
if [ ! -e "$fixture" ]; then
  echo "the shared fixture $fixture is absent (../shared beside the repository, or TEMBRISOL_SHARED_DIR at configure time): skipped"
  exit 77
fi
exec "$@"
