vorn_fuzz(screen_request_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/screen_request_fuzz.cpp DEPS vorn::pairing)
