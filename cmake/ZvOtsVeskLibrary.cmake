# libzv_ots_vesk: the transaction service plug-in, one folder per subsystem.

file(GLOB ZV_OTS_VESK_SRCS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/plugin/*.cc
  ${PROJECT_SOURCE_DIR}/service/*.cc
  ${PROJECT_SOURCE_DIR}/coordinator/*.cc
  ${PROJECT_SOURCE_DIR}/factory/*.cc
  ${PROJECT_SOURCE_DIR}/interposition/*.cc
  ${PROJECT_SOURCE_DIR}/timeout/*.cc
  ${PROJECT_SOURCE_DIR}/watch/*.cc
  ${PROJECT_SOURCE_DIR}/http/*.cc
  ${PROJECT_SOURCE_DIR}/log/*.cc
  ${PROJECT_SOURCE_DIR}/idl/*.cc)

add_library(zv_ots_vesk SHARED ${ZV_OTS_VESK_SRCS})
add_library(ZvOts::ots_vesk ALIAS zv_ots_vesk)
add_dependencies(zv_ots_vesk zv_ots_vesk_idl zv_platform_idl)
set_target_properties(zv_ots_vesk PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME ots_vesk)
target_compile_options(zv_ots_vesk PRIVATE ${ZV_WARNINGS})
target_link_libraries(zv_ots_vesk PUBLIC zv_platform
  PRIVATE prometheus-cpp::core nlohmann_json::nlohmann_json)
install(TARGETS zv_ots_vesk EXPORT ZvOtsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The plug-in registers itself when it is loaded: applications include none
# of its headers, only the IDL of its types.
install(FILES ${PROJECT_SOURCE_DIR}/idl/ZV_OTS_Vesk.idl
  DESTINATION ${CMAKE_INSTALL_DATADIR}/idl/zv_ots)
# The one C++ interface of the plug-in for embedding code: snapshots of its
# counters and transactions (plugin/Watch.h).
install(FILES ${PROJECT_SOURCE_DIR}/plugin/Watch.h DESTINATION ${ZV_INCLUDE_INSTALL_DIR}/plugin)
install(FILES ${PROJECT_SOURCE_DIR}/watch/WatchSnapshot.h
  DESTINATION ${ZV_INCLUDE_INSTALL_DIR}/watch)
