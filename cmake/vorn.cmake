# vorn_library(<name> [DEPS targets...])
#   One static library from src/<name>/*.cpp, target vorn_<name>, alias vorn::<name>.
#   Headers are included as "<name>/<file>.hpp" (src/ is the include root).
function(vorn_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(srcs)
    add_library(vorn_${name} STATIC ${srcs})
    target_include_directories(vorn_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vorn_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(vorn_${name} INTERFACE)
    target_include_directories(vorn_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vorn_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(vorn::${name} ALIAS vorn_${name})
endfunction()

# vorn_test(<name> SOURCES files... DEPS targets... [PROPERTIES ...])
#   One GoogleTest binary, each test case registered with CTest.
function(vorn_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VORN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    VORN_EXECUTABLE="$<TARGET_FILE_DIR:korvel-vorn>/korvel-vorn")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# vorn_tests_in_folder(DEPS targets... [TIMEOUT s])
#   Every *_test.cpp in the calling folder becomes its own test binary <folder>_<stem>, where a
#   nested folder's name is its path below tests/ with "_" for "/" (backend/cameras: backend_cameras).
function(vorn_tests_in_folder)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" folder "${folder}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    if(ARG_TIMEOUT)
      vorn_test(${folder}_${stem} SOURCES ${t} DEPS ${ARG_DEPS} vorn_test_support TIMEOUT ${ARG_TIMEOUT})
    else()
      vorn_test(${folder}_${stem} SOURCES ${t} DEPS ${ARG_DEPS} vorn_test_support)
    endif()
  endforeach()
endfunction()
