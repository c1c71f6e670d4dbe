# The operator-export tests drive the GPU forms through the fake driver,
# cuBLAS and cuBLASLt libraries that the gpu folder builds.
if(TARGET test_ops)
  add_dependencies(test_ops fake_cuda_full fake_cuda_no_optional fake_nvrtc)
  target_compile_definitions(test_ops PRIVATE
    FAKE_CUDA_FULL="$<TARGET_FILE:fake_cuda_full>"
    FAKE_CUDA_NO_GRAPH_INSTANTIATE="$<TARGET_FILE:fake_cuda_no_graph_instantiate>"
    FAKE_CUDA_NO_OPTIONAL="$<TARGET_FILE:fake_cuda_no_optional>"
    FAKE_NVRTC="$<TARGET_FILE:fake_nvrtc>")
endif()
