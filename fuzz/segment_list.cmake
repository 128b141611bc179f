vorn_fuzz(segment_list_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/segment_list_fuzz.cpp DEPS vorn::recorder)
