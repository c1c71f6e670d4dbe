# Read by CTest before it runs the tests of a sanitized build: an
# UndefinedBehaviorSanitizer report fails its test (by default the runtime
# reports and goes on, and the test would pass) and shows where it came from.
# AddressSanitizer and its leak check stop and fail by default. Options the
# caller already set come after these, so they win.
set(ENV{UBSAN_OPTIONS} "halt_on_error=1:print_stacktrace=1:$ENV{UBSAN_OPTIONS}")
