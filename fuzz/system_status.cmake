vorn_fuzz(system_status_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/system_status_fuzz.cpp DEPS vorn::backend)
