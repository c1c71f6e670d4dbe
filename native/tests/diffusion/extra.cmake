# Whole generations too slow for the default suite on the CPU backend:
# labelled "long" and skipped unless TEMBRISOL_LONG_TESTS=1.
add_executable(test_diffusion_long ${CMAKE_CURRENT_LIST_DIR}/diffusion_long_cases.cpp)
target_compile_options(test_diffusion_long PRIVATE ${TEMBRISOL_COMMON_FLAGS})
target_link_libraries(test_diffusion_long PRIVATE tembrisol_test_support GTest::gtest_main)
add_dependencies(test_diffusion_long tembrisol)
gtest_discover_tests(test_diffusion_long
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS long TIMEOUT 900 ENVIRONMENT "TEMBRISOL_TEST_FOLDER=diffusion")
