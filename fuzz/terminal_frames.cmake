vorn_fuzz(terminal_frames_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/terminal_frames_fuzz.cpp DEPS vorn::storageadmin)
