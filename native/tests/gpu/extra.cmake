# Fake CUDA driver and NVRTC libraries the GPU tests load through the
# backend's test-only library override. Three driver variants: complete, one
# mandatory entry point missing, and the optional ones missing.
set(TEMBRISOL_FAKE_CUDA_VARIANTS full no_graph_instantiate no_optional)
foreach(variant IN LISTS TEMBRISOL_FAKE_CUDA_VARIANTS)
  add_library(fake_cuda_${variant} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_cuda_driver.cpp)
  set_target_properties(fake_cuda_${variant} PROPERTIES PREFIX "lib" OUTPUT_NAME "fake_cuda_${variant}")
endforeach()
target_compile_definitions(fake_cuda_no_graph_instantiate PRIVATE FAKE_CUDA_NO_GRAPH_INSTANTIATE=1)
target_compile_definitions(fake_cuda_no_optional PRIVATE FAKE_CUDA_NO_OPTIONAL=1)
add_library(fake_nvrtc SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_nvrtc.cpp)

if(TARGET test_gpu)
  add_dependencies(test_gpu fake_cuda_full fake_cuda_no_graph_instantiate fake_cuda_no_optional fake_nvrtc)
  target_compile_definitions(test_gpu PRIVATE
    FAKE_CUDA_FULL="$<TARGET_FILE:fake_cuda_full>"
    FAKE_CUDA_NO_GRAPH_INSTANTIATE="$<TARGET_FILE:fake_cuda_no_graph_instantiate>"
    FAKE_CUDA_NO_OPTIONAL="$<TARGET_FILE:fake_cuda_no_optional>"
    FAKE_NVRTC="$<TARGET_FILE:fake_nvrtc>")
endif()

# The whole corpus through the real NVRTC: one test per architecture and MMQ
# shape, labelled "nvrtc" because its time grows with the corpus.
add_executable(test_gpu_nvrtc ${CMAKE_CURRENT_LIST_DIR}/nvrtc_corpus_check.cpp)
target_compile_options(test_gpu_nvrtc PRIVATE ${TEMBRISOL_COMMON_FLAGS})
target_link_libraries(test_gpu_nvrtc PRIVATE tembrisol_test_support GTest::gtest_main)
gtest_discover_tests(test_gpu_nvrtc
  DISCOVERY_TIMEOUT 120
  PROPERTIES LABELS nvrtc ENVIRONMENT "TEMBRISOL_TEST_FOLDER=gpu")
