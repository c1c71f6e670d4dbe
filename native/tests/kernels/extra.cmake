# The corpus scanner is a build tool; its analysis is tested here directly.
target_sources(test_kernels PRIVATE ${PROJECT_SOURCE_DIR}/native/codegen/corpus_scan.cpp)
target_include_directories(test_kernels PRIVATE ${PROJECT_SOURCE_DIR}/native/codegen)
