# Versioning and installation of the shared library: the SONAME follows the
# C interface version, so a host built against interface 6 never loads a
# library of another interface. Installs the library, the header, a
# pkg-config file and a CMake package (find_package(Tembrisol) gives the
# imported target Tembrisol::tembrisol).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# One source for the interface version: the header's macro.
file(STRINGS ${PROJECT_SOURCE_DIR}/native/include/tembrisol.h tembrisol_version_line
  REGEX "^#define TEMBRISOL_V2_INTERFACE_VERSION [0-9]+$")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" TEMBRISOL_INTERFACE_VERSION "${tembrisol_version_line}")
if(NOT TEMBRISOL_INTERFACE_VERSION STREQUAL PROJECT_VERSION_MAJOR)
  message(FATAL_ERROR "tembrisol.h declares interface version '${TEMBRISOL_INTERFACE_VERSION}' "
                      "but the project version is ${PROJECT_VERSION}: keep the major numbers equal")
endif()

set_target_properties(tembrisol PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${TEMBRISOL_INTERFACE_VERSION})
target_include_directories(tembrisol INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS tembrisol EXPORT TembrisolTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/native/include/tembrisol.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(tembrisol_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tembrisol)
install(EXPORT TembrisolTargets NAMESPACE Tembrisol:: DESTINATION ${tembrisol_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TembrisolConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TembrisolConfig.cmake
  INSTALL_DESTINATION ${tembrisol_cmake_dir})
# A new interface version is a new major version: find_package(Tembrisol 6)
# accepts 6.x only.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TembrisolConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TembrisolConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TembrisolConfigVersion.cmake
  DESTINATION ${tembrisol_cmake_dir})

# pkg-config paths relative to the file's own folder, so that a tree
# installed with "cmake --install --prefix" elsewhere (or moved) still works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TEMBRISOL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH tembrisol_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" tembrisol_pc_up "${tembrisol_pc_up}")
  set(TEMBRISOL_PC_PREFIX "\${pcfiledir}/${tembrisol_pc_up}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TEMBRISOL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(TEMBRISOL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TEMBRISOL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TEMBRISOL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tembrisol.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tembrisol.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tembrisol.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
