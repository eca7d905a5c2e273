# zenq_folder_library(NAME [DEPS ...])
# One static library per source folder, made of every .cpp/.c file below it.
# Globbing lets each part of the tree grow without touching a shared list.
function(zenq_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # Stand-alone pieces (the viewer library, tools) live under a folder named
  # "standalone" and build their own targets.
  list(FILTER srcs EXCLUDE REGEX "/standalone/")
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# zenq_test(NAME SOURCES... LIBS ...): one GoogleTest executable.
function(zenq_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  # The system's code is tested as it ships: every folder library (and
  # zenq_all) named here stands for the one shared module. The folders call
  # each other in both directions (the automation classes use the operations,
  # the operations report through the error channel), which the module links
  # once; linking the module also keeps one copy of every process-wide value.
  set(libs)
  foreach(lib ${ARG_LIBS})
    if(lib MATCHES "^zenq_(platform|encoding|control|asn1|sm|certs|pkcs7|pkcs12|all)$")
      set(lib zenq_module)
    endif()
    list(APPEND libs ${lib})
  endforeach()
  list(REMOVE_DUPLICATES libs)
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/test_home.cpp)
  target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES BUILD_RPATH "${PROJECT_BINARY_DIR}")
  target_compile_definitions(${name} PRIVATE
    ZENQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZENQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZENQ_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZENQ_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
