# One static library per daemon folder. Its sources are every *.cpp and *.c below the folder,
# its rooms (sub-folders such as scanner/core/) included, so that adding a file never needs a
# build-file edit. A library never lives inside another's folder: a sub-folder with a
# CMakeLists.txt of its own stops the configure step, since the glob would otherwise either
# compile its sources into both libraries or quietly leave them out of this one.
#   vexo_subsystem(foundation LIBS <targets the subsystem depends on>)
# creates target vexo_<name>; headers are included as "<name>/Header.h".
function(vexo_subsystem name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB_RECURSE nested_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  if(nested_lists)
    message(FATAL_ERROR "vexo_${name}: ${nested_lists} makes a library inside this one's folder; "
                        "give it a folder of its own beside daemon/${name}/")
  endif()
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(vexo_${name} ${VEXO_LIBRARY_KIND} ${srcs})
  target_include_directories(vexo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/daemon ${PROJECT_SOURCE_DIR})
  target_link_libraries(vexo_${name} PUBLIC ${ARG_LIBS} Threads::Threads)
endfunction()

# Every tests/<dir>/<Name>Test.cpp becomes its own test program, so one broken test file
# never hides the others.
#   vexo_tests(<dir> LIBS <targets> [TIMEOUT <seconds>])
# TIMEOUT is the test runner's limit for each test (600 s when not given): a backstop only, above
# the bounds the tests keep themselves.
function(vexo_tests dir)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*Test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/support/*.cpp)
  # Shared test helpers are compiled once per folder, not once per test program.
  set(support_lib "")
  if(support)
    set(support_lib ${dir}_test_support)
    add_library(${support_lib} STATIC ${support})
    target_include_directories(${support_lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${support_lib} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock)
    target_compile_definitions(${support_lib} PUBLIC
      VEXO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VEXO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(target ${dir}_${stem})
    add_executable(${target} ${t})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE ${support_lib} ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      VEXO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VEXO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${dir} TIMEOUT ${ARG_TIMEOUT})
  endforeach()
endfunction()
