# The example host's --image road: the test writes PNG and JPEG files with
# libpng and libjpeg, then runs the host on the shared vision fixture.
find_package(PNG)
find_package(JPEG)
if(TARGET test_vision AND PNG_FOUND AND JPEG_FOUND)
  target_link_libraries(test_vision PRIVATE PNG::PNG JPEG::JPEG)
  target_compile_definitions(test_vision PRIVATE TEMBRISOL_TEST_IMAGE_FILES=1
    TEMBRISOL_HOST_PATH="$<TARGET_FILE:tembrisol_host>")
  add_dependencies(test_vision tembrisol_host)
endif()
