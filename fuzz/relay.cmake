vorn_fuzz(relay_frame_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_frame_fuzz.cpp DEPS vorn::backend_remote)
vorn_fuzz(relay_control_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_control_fuzz.cpp DEPS vorn::backend_remote)
