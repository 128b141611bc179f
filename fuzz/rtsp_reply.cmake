vorn_fuzz(rtsp_reply_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rtsp_reply_fuzz.cpp DEPS vorn::discovery vorn::http)
