vorn_fuzz(recorder_clip_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/recorder_clip_fuzz.cpp DEPS vorn::recorder)
