vorn_fuzz(isapi_video_input_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/isapi_video_input_fuzz.cpp DEPS vorn::recorder)
