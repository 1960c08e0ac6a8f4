# Thrift: the C++ runtime (with its zlib transport) and the code generator.
# Generated code goes to the build tree at build time; none of it is committed.
find_package(PkgConfig REQUIRED)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift thrift-z)
find_program(THRIFT_COMPILER thrift REQUIRED)

# thrift_cpp_library(<target> IDL <file.thrift> SERVICES <Service>...)
#
# Builds a static, position-independent library <target> from the C++ code
# that `thrift --gen cpp` writes for <file.thrift>. SERVICES names the
# services the file declares (each one gives <Service>.h/.cpp). The generated
# headers are found as "<name>_types.h" and "<Service>.h".
function(thrift_cpp_library target)
  cmake_parse_arguments(ARG "" "IDL" "SERVICES" ${ARGN})
  get_filename_component(idl ${ARG_IDL} ABSOLUTE)
  get_filename_component(name ${idl} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-gen)

  set(sources ${out}/${name}_types.cpp)
  set(headers ${out}/${name}_types.h)
  foreach(service ${ARG_SERVICES})
    list(APPEND sources ${out}/${service}.cpp)
    list(APPEND headers ${out}/${service}.h)
  endforeach()

  add_custom_command(
    OUTPUT ${sources} ${headers}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${THRIFT_COMPILER} --gen cpp:no_skeleton -out ${out} ${idl}
    DEPENDS ${idl}
    COMMENT "Generating C++ code from ${name}.thrift"
    VERBATIM)

  add_library(${target} STATIC ${sources} ${headers})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # SYSTEM: the generator's style is not ours to warn about.
  target_include_directories(${target} SYSTEM PUBLIC ${out})
  target_link_libraries(${target} PUBLIC PkgConfig::THRIFT)
endfunction()
