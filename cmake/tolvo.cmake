# One folder is one static library. Sources are every *.cpp of the folder that is not a test or a
# program; name_test.cpp files form the folder's test binary, name_threaded_test.cpp files a second
# binary labelled "threaded" (the ThreadSanitizer pass runs exactly those). A folder's
# <name>_main.cpp is the executable <name>, linked to the folder's library (an interface target of
# the folder's dependencies when the folder has no other source); it is never a library or test
# source, so a test binary links gtest's main.
set(TOLVO_WARNINGS -Wall -Wextra)

function(tolvo_folder_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(threaded_sources "")
  set(main_sources "")
  foreach(src ${all_sources})
    if(src MATCHES "_main\\.cpp$")
      list(APPEND main_sources ${src})
    elseif(src MATCHES "_threaded_test\\.cpp$")
      list(APPEND threaded_sources ${src})
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(lib_sources)
    add_library(${ARG_NAME} STATIC ${lib_sources})
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${ARG_NAME} PRIVATE ${TOLVO_WARNINGS})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()

  foreach(main ${main_sources})
    get_filename_component(stem ${main} NAME_WE)
    string(REGEX REPLACE "_main$" "" program ${stem})
    add_executable(${program} ${main})
    target_compile_options(${program} PRIVATE ${TOLVO_WARNINGS})
    target_link_libraries(${program} PRIVATE ${ARG_NAME})
  endforeach()

  if(test_sources)
    tolvo_test_binary(${ARG_NAME}_tests "" ${ARG_NAME} "${ARG_TEST_DEPS}" ${test_sources})
  endif()
  if(threaded_sources)
    tolvo_test_binary(${ARG_NAME}_threaded_tests "threaded" ${ARG_NAME} "${ARG_TEST_DEPS}"
                      ${threaded_sources})
  endif()
endfunction()

# tolvo_test_binary(target label lib extra_deps sources...)
function(tolvo_test_binary target label lib extra_deps)
  add_executable(${target} ${ARGN})
  target_compile_options(${target} PRIVATE ${TOLVO_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    TOLVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOLVO_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    TOLVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${target} PRIVATE ${lib} ${extra_deps} GTest::gmock GTest::gtest_main)
  if(label)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
