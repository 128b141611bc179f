vorn_fuzz(device_json_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_json_fuzz.cpp DEPS vorn::backend)
