# Installation: libraries, headers (see the library CMake files), a CMake
# package (find_package(ZvOts) gives ZvOts::platform, ZvOts::ots_vesk and
# ZvOts::resources) and pkg-config files (zv_ots_vesk, zv_ots_resources).

set(ZV_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZvOts)
install(EXPORT ZvOtsTargets NAMESPACE ZvOts:: DESTINATION ${ZV_CMAKE_INSTALL_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZvOtsConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ZvOtsConfig.cmake
  INSTALL_DESTINATION ${ZV_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZvOtsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZvOtsConfig.cmake ${CMAKE_BINARY_DIR}/ZvOtsConfigVersion.cmake
  DESTINATION ${ZV_CMAKE_INSTALL_DIR})

set(ZV_PC_COS_INCLUDE ${ZV_COS_SYSDEP_DIR})
# The .pc file finds the prefix from its own place, so that a staged or
# relocated installation works too.
file(RELATIVE_PATH ZV_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/zv_ots_vesk.pc.in
  ${CMAKE_BINARY_DIR}/zv_ots_vesk.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zv_ots_resources.pc.in
  ${CMAKE_BINARY_DIR}/zv_ots_resources.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zv_ots_vesk.pc ${CMAKE_BINARY_DIR}/zv_ots_resources.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
