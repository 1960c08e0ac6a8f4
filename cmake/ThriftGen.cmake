# Script mode (called by thrift_cpp_library on the generated <Service>.cpp):
# Thrift 0.17's plain client skips a reply of the wrong message type or for
# another method and then reads on as if nothing happened, desynchronising
# the stream. Make it throw the application exception it names instead.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.22)
  file(READ ${THRIFT_CLIENT_SOURCE} code)
  string(REGEX MATCHALL "\nvoid [A-Za-z0-9_]+Client::recv_" all_recv "${code}")
  string(REGEX MATCHALL "\nvoid [A-Za-z0-9_]+ConcurrentClient::recv_" concurrent_recv "${code}")
  list(LENGTH all_recv n_all)
  list(LENGTH concurrent_recv n_concurrent)
  math(EXPR expected "${n_all} - ${n_concurrent}")

  set(skip_body "    iprot_->skip(::apache::thrift::protocol::T_STRUCT);\n    iprot_->readMessageEnd();\n    iprot_->getTransport()->readEnd();\n")
  set(throw_type "    throw ::apache::thrift::TApplicationException(::apache::thrift::TApplicationException::INVALID_MESSAGE_TYPE);\n")
  set(throw_name "    throw ::apache::thrift::TApplicationException(::apache::thrift::TApplicationException::WRONG_METHOD_NAME);\n")
  set(type_check "\n  if (mtype != ::apache::thrift::protocol::T_REPLY) {\n${skip_body}  }")
  set(patched "\n  if (mtype != ::apache::thrift::protocol::T_REPLY) {\n${skip_body}${throw_type}  }")
  string(REPLACE "${type_check}" "${patched}" code "${code}")

  string(REGEX MATCHALL "\n  if \\(fname\\.compare\\(\"[A-Za-z0-9_]+\"\\) != 0\\) {\n" name_checks "${code}")
  foreach(check ${name_checks})
    string(REPLACE "${check}${skip_body}  }" "${check}${skip_body}${throw_name}  }" code "${code}")
  endforeach()

  string(REGEX MATCHALL "INVALID_MESSAGE_TYPE\\)" n_type "${code}")
  string(REGEX MATCHALL "WRONG_METHOD_NAME\\)" n_name "${code}")
  list(LENGTH n_type n_type)
  list(LENGTH n_name n_name)
  if(NOT expected GREATER 0 OR NOT n_type EQUAL expected OR NOT n_name EQUAL expected)
    message(FATAL_ERROR "${THRIFT_CLIENT_SOURCE}: the client's reply checks were not found "
                        "(${n_type}/${n_name} of ${expected}); has the Thrift generator changed?")
  endif()
  file(WRITE ${THRIFT_CLIENT_SOURCE} "${code}")
  return()
endif()

# Thrift: the C++ runtime (with its zlib transport) and the code generator.
# Generated code goes to the build tree at build time; none of it is committed.
find_package(PkgConfig REQUIRED)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift thrift-z)
find_program(THRIFT_COMPILER thrift REQUIRED)
set(THRIFT_GEN_MODULE ${CMAKE_CURRENT_LIST_FILE})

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

  set(patch_commands)
  foreach(service ${ARG_SERVICES})
    list(APPEND patch_commands COMMAND ${CMAKE_COMMAND} -DTHRIFT_CLIENT_SOURCE=${out}/${service}.cpp
                                       -P ${THRIFT_GEN_MODULE})
  endforeach()

  add_custom_command(
    OUTPUT ${sources} ${headers}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${THRIFT_COMPILER} --gen cpp:no_skeleton -out ${out} ${idl}
    ${patch_commands}
    # The generator leaves unchanged files alone; their dates must still move.
    COMMAND ${CMAKE_COMMAND} -E touch ${sources} ${headers}
    DEPENDS ${idl} ${THRIFT_GEN_MODULE}
    COMMENT "Generating C++ code from ${name}.thrift"
    VERBATIM)

  add_library(${target} STATIC ${sources} ${headers})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # SYSTEM: the generator's style is not ours to warn about.
  target_include_directories(${target} SYSTEM PUBLIC ${out})
  target_link_libraries(${target} PUBLIC PkgConfig::THRIFT)
endfunction()
