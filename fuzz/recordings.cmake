vorn_fuzz(recordings_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/recordings_fuzz.cpp DEPS vorn::backend)
