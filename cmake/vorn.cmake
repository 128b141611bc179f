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

# Test deadlines on a slow or busy machine: every ctest time-out is multiplied by this whole
# number, and the tests read it (VORN_TEST_TIME_SCALE in their environment) for their own waits.
set(VORN_TEST_TIME_SCALE 1 CACHE STRING "Factor (a whole number) for every test deadline")
# An ffmpeg- or chromium-heavy test counts as this many of ctest's -j slots, so only a few of
# them run at once whatever else is running.
set(VORN_HEAVY_TEST_PROCESSORS 3 CACHE STRING "ctest slots one ffmpeg- or chromium-heavy test takes")

# vorn_test_timeout(<out-var> <seconds>): a ctest time-out on the time scale.
function(vorn_test_timeout out seconds)
  math(EXPR scaled "${seconds} * ${VORN_TEST_TIME_SCALE}")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

# vorn_test(<name> SOURCES files... DEPS targets... [TIMEOUT s] [LABELS l...] [NEEDS_EXECUTABLE]
#           [HEAVY patterns...])
#   One GoogleTest binary, each test case registered with CTest.
#   NEEDS_EXECUTABLE: cases start the real korvel-vorn, so it is built before the binary.
#   HEAVY: gtest filter patterns ("Suite.*", "Suite.Case") of the cases that run ffmpeg or
#   chromium; they take VORN_HEAVY_TEST_PROCESSORS of ctest's slots each.
function(vorn_test name)
  cmake_parse_arguments(ARG "NEEDS_EXECUTABLE" "TIMEOUT" "SOURCES;DEPS;LABELS;HEAVY" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VORN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    VORN_EXECUTABLE="$<TARGET_FILE_DIR:korvel-vorn>/korvel-vorn")
  if(ARG_NEEDS_EXECUTABLE)
    add_dependencies(${name} korvel-vorn)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  vorn_test_timeout(timeout ${ARG_TIMEOUT})
  # Listing the cases runs the binary; a sanitized one on a busy machine can take seconds.
  vorn_test_timeout(discovery 60)
  set(common DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${discovery})
  set(props TIMEOUT ${timeout} ENVIRONMENT "VORN_TEST_TIME_SCALE=${VORN_TEST_TIME_SCALE}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_HEAVY)
    list(JOIN ARG_HEAVY ":" heavy)
    gtest_discover_tests(${name} ${common} TEST_FILTER "-${heavy}" PROPERTIES ${props})
    gtest_discover_tests(${name} ${common} TEST_FILTER "${heavy}"
      PROPERTIES ${props} PROCESSORS ${VORN_HEAVY_TEST_PROCESSORS})
  else()
    gtest_discover_tests(${name} ${common} PROPERTIES ${props})
  endif()
endfunction()

# vorn_tests_in_folder(DEPS targets... [SOURCES more files...] [TIMEOUT s] [NEEDS_EXECUTABLE]
#                      [HEAVY patterns...])
#   Every *_test.cpp in the calling folder goes into one test binary, named after the folder's
#   path under tests/ (tests/backend/video gives backend_video_tests); the options are
#   vorn_test's. One link per folder keeps the sanitized build folder and its link time small.
function(vorn_tests_in_folder)
  cmake_parse_arguments(ARG "NEEDS_EXECUTABLE" "TIMEOUT" "DEPS;SOURCES;HEAVY" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" folder "${folder}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(options)
  if(ARG_NEEDS_EXECUTABLE)
    list(APPEND options NEEDS_EXECUTABLE)
  endif()
  if(ARG_TIMEOUT)
    list(APPEND options TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_HEAVY)
    list(APPEND options HEAVY ${ARG_HEAVY})
  endif()
  if(tests OR ARG_SOURCES)
    vorn_test(${folder}_tests SOURCES ${tests} ${ARG_SOURCES} DEPS ${ARG_DEPS} vorn_test_support ${options})
  endif()
endfunction()

# vorn_test_folders(): adds every folder directly below the calling one that has a
# CMakeLists.txt, so a test folder split into subfolders needs only this call (and each
# subfolder's own vorn_tests_in_folder).
function(vorn_test_folders)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS dirs)
    if(EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
