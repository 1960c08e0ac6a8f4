# Finds the PHP build environment through php-config.
#
# Result variables:
#   PhpConfig_FOUND, PhpConfig_EXECUTABLE, PhpConfig_VERSION, PhpConfig_VERSION_ID,
#   PhpConfig_EXTENSION_DIR, PhpConfig_PHP_BINARY,
#   PhpConfig_RUN_TESTS (run-tests.php), PhpConfig_GEN_STUB (gen_stub.php)
# Imported target:
#   PhpConfig::Headers  the engine's include folders, as SYSTEM includes so that
#                       the engine's own warnings stay out of our -Werror build

find_program(PhpConfig_EXECUTABLE NAMES php-config php-config8.2)

function(_php_config_query out option)
  execute_process(COMMAND ${PhpConfig_EXECUTABLE} ${option}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(value "")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

if(PhpConfig_EXECUTABLE)
  _php_config_query(PhpConfig_VERSION --version)
  _php_config_query(PhpConfig_VERSION_ID --vernum)
  _php_config_query(PhpConfig_EXTENSION_DIR --extension-dir)
  _php_config_query(PhpConfig_PHP_BINARY --php-binary)
  _php_config_query(_php_includes --includes)

  # The development package puts PHP's own build scripts beside the extensions.
  find_file(PhpConfig_RUN_TESTS run-tests.php
    PATHS ${PhpConfig_EXTENSION_DIR}/build NO_DEFAULT_PATH)
  find_file(PhpConfig_GEN_STUB gen_stub.php
    PATHS ${PhpConfig_EXTENSION_DIR}/build NO_DEFAULT_PATH)

  separate_arguments(_php_includes UNIX_COMMAND "${_php_includes}")
  set(PhpConfig_INCLUDE_DIRS "")
  foreach(flag ${_php_includes})
    string(REGEX REPLACE "^-I" "" dir "${flag}")
    list(APPEND PhpConfig_INCLUDE_DIRS "${dir}")
  endforeach()
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(PhpConfig
  REQUIRED_VARS PhpConfig_EXECUTABLE PhpConfig_INCLUDE_DIRS PhpConfig_EXTENSION_DIR
  VERSION_VAR PhpConfig_VERSION)

if(PhpConfig_FOUND AND NOT TARGET PhpConfig::Headers)
  add_library(PhpConfig::Headers INTERFACE IMPORTED)
  set_target_properties(PhpConfig::Headers PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${PhpConfig_INCLUDE_DIRS}"
    INTERFACE_INCLUDE_DIRECTORIES "${PhpConfig_INCLUDE_DIRS}")
endif()
