# Every dense forward-fixture case through the decode export: labelled "long"
# and skipped unless TEMBRISOL_LONG_TESTS=1 (the default suite runs a few
# short cases).
add_executable(test_forward_long ${CMAKE_CURRENT_LIST_DIR}/decode_long_cases.cpp)
target_compile_options(test_forward_long PRIVATE ${TEMBRISOL_COMMON_FLAGS})
target_link_libraries(test_forward_long PRIVATE tembrisol_test_support GTest::gtest_main)
add_dependencies(test_forward_long tembrisol)
gtest_discover_tests(test_forward_long
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS long TIMEOUT 1800 ENVIRONMENT "TEMBRISOL_TEST_FOLDER=forward")
