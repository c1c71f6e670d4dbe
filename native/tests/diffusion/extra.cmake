# Whole generations too slow for the default suite on the CPU backend:
# labelled "long" and skipped unless TEMBRISOL_LONG_TESTS=1.
add_executable(test_diffusion_long ${CMAKE_CURRENT_LIST_DIR}/diffusion_long_cases.cpp)
target_compile_options(test_diffusion_long PRIVATE ${TEMBRISOL_COMMON_FLAGS})
target_link_libraries(test_diffusion_long PRIVATE tembrisol_test_support GTest::gtest_main)
add_dependencies(test_diffusion_long tembrisol)
gtest_discover_tests(test_diffusion_long
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS long TIMEOUT 900 ENVIRONMENT "TEMBRISOL_TEST_FOLDER=diffusion")

# Autoencoder decodes too slow for the default suite on the CPU backend:
# labelled "long" and skipped unless TEMBRISOL_LONG_TESTS=1.
add_executable(test_diffusion_zimage_long ${CMAKE_CURRENT_LIST_DIR}/zimage_long_cases.cpp)
target_compile_options(test_diffusion_zimage_long PRIVATE ${TEMBRISOL_COMMON_FLAGS})
target_link_libraries(test_diffusion_zimage_long PRIVATE tembrisol_test_support GTest::gtest_main)
add_dependencies(test_diffusion_zimage_long tembrisol)
gtest_discover_tests(test_diffusion_zimage_long
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS long TIMEOUT 900 ENVIRONMENT "TEMBRISOL_TEST_FOLDER=diffusion")

# The image host's road: the test runs it on the shared fixture and reads the
# PNG it writes with libpng.
find_package(PNG)
if(TARGET test_diffusion AND PNG_FOUND)
  target_link_libraries(test_diffusion PRIVATE PNG::PNG)
  target_compile_definitions(test_diffusion PRIVATE TEMBRISOL_TEST_IMAGE_HOST=1
    TEMBRISOL_IMAGE_HOST_PATH="$<TARGET_FILE:tembrisol_image>")
  add_dependencies(test_diffusion tembrisol_image)
endif()
