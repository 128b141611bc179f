vorn_fuzz(guard_rule_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/guard_rule_fuzz.cpp DEPS vorn::backend_guard)
vorn_fuzz(guard_state_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/guard_state_fuzz.cpp DEPS vorn::backend_guard)
vorn_fuzz(guard_frame_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/guard_frame_fuzz.cpp DEPS vorn::backend_guard)
