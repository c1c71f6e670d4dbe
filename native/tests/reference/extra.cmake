# Every forward fixture case through the reference forward: labelled "long"
# and skipped unless TEMBRISOL_LONG_TESTS=1 (the default suite runs a few
# short cases of each model).
add_executable(test_reference_long ${CMAKE_CURRENT_LIST_DIR}/reference_long_cases.cpp)
target_compile_options(test_reference_long PRIVATE ${TEMBRISOL_COMMON_FLAGS})
target_link_libraries(test_reference_long PRIVATE tembrisol_test_support GTest::gtest_main)
gtest_discover_tests(test_reference_long
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS long TIMEOUT 900 ENVIRONMENT "TEMBRISOL_TEST_FOLDER=reference")
