# zv_idl_compile(<out-var> <idl-file> [DEPENDS <files or targets>...])
#
# DEPENDS names what must be generated first: a header made in the same
# folder, or the custom target that makes headers in another folder (the
# Makefile generator knows a generated file only in the folder that makes it).
# Runs omniidl's C++ back end on one IDL file (it takes one per run) and
# appends the generated stub and dynamic-stub sources to <out-var>. Outputs go
# to ${ZV_IDL_OUT}; headers generated there include each other with angle
# brackets, so ${ZV_IDL_OUT} must be on the include path of every user.
function(zv_idl_compile out_var idl_file)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  get_filename_component(base ${idl_file} NAME_WE)
  get_filename_component(idl_dir ${idl_file} DIRECTORY)
  set(hh ${ZV_IDL_OUT}/${base}.hh)
  set(sk ${ZV_IDL_OUT}/${base}SK.cc)
  set(dyn ${ZV_IDL_OUT}/${base}DynSK.cc)
  add_custom_command(
    OUTPUT ${hh} ${sk} ${dyn}
    COMMAND ${OMNIIDL} -bcxx -Wba
            -I${ZV_OMNIORB_IDL_DIR} -I${ZV_COS_IDL_DIR}
            -I${PROJECT_SOURCE_DIR}/platform/idl -I${PROJECT_SOURCE_DIR}/idl
            -I${PROJECT_SOURCE_DIR}/tests/idl
            -C ${ZV_IDL_OUT} ${idl_file}
    DEPENDS ${idl_file} ${ARG_DEPENDS}
    COMMENT "omniidl ${base}.idl"
    VERBATIM)
  # omniidl's output is not ours to lint.
  set_source_files_properties(${sk} ${dyn} PROPERTIES
    COMPILE_OPTIONS "-w")
  set(${out_var} ${${out_var}} ${sk} ${dyn} PARENT_SCOPE)
  set(ZV_IDL_HEADER_${base} ${hh} PARENT_SCOPE)
endfunction()
