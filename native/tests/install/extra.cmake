# The library installed into a temporary prefix, and a C host built against
# that copy through pkg-config and through find_package(Tembrisol), with the
# build's sanitizer flags.
foreach(mode IN ITEMS pkg-config cmake)
  if(mode STREQUAL "pkg-config")
    set(name Packaging.HostBuildsThroughPkgConfig)
  else()
    set(name Packaging.HostBuildsThroughFindPackage)
  endif()
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_check.sh ${mode} ${PROJECT_BINARY_DIR}
            ${CMAKE_CURRENT_LIST_DIR}/consumer ${CMAKE_COMMAND} ${CMAKE_C_COMPILER}
            ${CMAKE_GENERATOR} ${CMAKE_MAKE_PROGRAM} "${TEMBRISOL_HOST_SANITIZER_FLAGS}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
