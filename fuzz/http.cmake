vorn_fuzz(http_request_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_request_fuzz.cpp DEPS vorn::http)
vorn_fuzz(websocket_frame_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/websocket_frame_fuzz.cpp DEPS vorn::http vorn::text)
