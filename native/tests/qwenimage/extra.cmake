# Whole-size Qwen-Image cases through the plain references: labelled "long"
# and skipped unless TEMBRISOL_LONG_TESTS=1 (the default suite runs smaller
# shapes of the same stages).
add_executable(test_qwenimage_long ${CMAKE_CURRENT_LIST_DIR}/qwenimage_long_cases.cpp)
target_compile_options(test_qwenimage_long PRIVATE ${TEMBRISOL_COMMON_FLAGS})
target_link_libraries(test_qwenimage_long PRIVATE tembrisol_test_support GTest::gtest_main)
add_dependencies(test_qwenimage_long tembrisol)
gtest_discover_tests(test_qwenimage_long
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS long TIMEOUT 900 ENVIRONMENT "TEMBRISOL_TEST_FOLDER=qwenimage")
