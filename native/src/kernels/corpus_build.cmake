# Builds the kernel corpus twice (see corpus_files.cmake for the files):
#  - as program text for NVRTC: corpus_text.cpp holds each text as string data;
#  - as C++ for the CPU backend: each kernel file is preprocessed for a scan
#    of its kernels, then compiled after the CPU prelude in a generated unit
#    with one CPU entry per kernel; emulated_kernel_table.cpp lists them all
#    with their needs-fibers flags.
include(${CMAKE_CURRENT_LIST_DIR}/corpus_files.cmake)

set(corpus_dir ${CMAKE_CURRENT_LIST_DIR})
set(corpus_out ${CMAKE_CURRENT_BINARY_DIR}/corpus)
file(MAKE_DIRECTORY ${corpus_out})

add_executable(tembrisol_corpus_gen
  ${PROJECT_SOURCE_DIR}/native/codegen/corpus_gen.cpp
  ${PROJECT_SOURCE_DIR}/native/codegen/corpus_scan.cpp)
target_compile_options(tembrisol_corpus_gen PRIVATE ${TEMBRISOL_COMMON_FLAGS})

set(corpus_manifest "")
set(corpus_all_files "")
foreach(name IN LISTS TEMBRISOL_CORPUS_INLINED)
  set(path ${PROJECT_SOURCE_DIR}/native/src/${name})
  list(APPEND corpus_all_files ${path})
  string(APPEND corpus_manifest "inline ${name} ${path}\n")
endforeach()
set(corpus_headers "")
set(corpus_scans "")
set(corpus_units "")
foreach(text IN LISTS TEMBRISOL_CORPUS_TEXTS)
  string(APPEND corpus_manifest "text ${text}\n")
  list(FIND TEMBRISOL_CORPUS_CPU_TEXTS ${text} cpu_index)
  foreach(file IN LISTS TEMBRISOL_CORPUS_${text})
    set(path ${corpus_dir}/${file})
    list(APPEND corpus_all_files ${path})
    string(APPEND corpus_manifest "file ${path}\n")
    if(cpu_index EQUAL -1)
      continue()
    endif()
    if(file MATCHES "\\.cuh$")
      list(APPEND corpus_headers ${path})
      string(APPEND corpus_manifest "include ${path}\n")
    elseif(file MATCHES "\\.cu$")
      string(REGEX REPLACE "[/.]" "_" unit ${file})
      set(scan ${corpus_out}/${unit}.ii)
      set(source ${corpus_out}/cpu_${unit}.cpp)
      set(include_flags "")
      foreach(header IN LISTS corpus_headers)
        list(APPEND include_flags -include ${header})
      endforeach()
      add_custom_command(OUTPUT ${scan}
        COMMAND ${CMAKE_CXX_COMPILER} -E -P -x c++ -std=c++20 -DTEMBRISOL_CPU_BUILD=1
                -DTEMBRISOL_CORPUS_SCAN=1 ${include_flags} ${path} -o ${scan}
        DEPENDS ${path} ${corpus_headers}
        COMMENT "Scanning corpus kernels of ${file}"
        VERBATIM)
      list(APPEND corpus_scans ${scan})
      list(APPEND corpus_units ${source})
      string(APPEND corpus_manifest "unit ${path} ${scan} ${source}\n")
    else()
      message(FATAL_ERROR "corpus file ${file} is neither .cuh nor .cu")
    endif()
  endforeach()
endforeach()

file(CONFIGURE OUTPUT ${corpus_out}/corpus_manifest.txt CONTENT "${corpus_manifest}" @ONLY)

add_custom_command(
  OUTPUT ${corpus_out}/corpus_text.cpp ${corpus_out}/emulated_kernel_table.cpp ${corpus_units}
  COMMAND tembrisol_corpus_gen ${corpus_out}/corpus_manifest.txt ${corpus_out}
  DEPENDS tembrisol_corpus_gen ${corpus_out}/corpus_manifest.txt ${corpus_scans} ${corpus_all_files}
  COMMENT "Generating the kernel corpus sources"
  VERBATIM)

target_sources(tembrisol_core PRIVATE
  ${corpus_out}/corpus_text.cpp ${corpus_out}/emulated_kernel_table.cpp ${corpus_units})
# Corpus bodies carry #pragma unroll and device helpers that a unit may not use.
# Kernels reinterpret weight bytes as words and vectors, as on the GPU.
set_source_files_properties(${corpus_units} PROPERTIES
  COMPILE_OPTIONS "-Wno-unknown-pragmas;-Wno-unused-function;-fno-strict-aliasing")
