vorn_fuzz(bound_devices_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bound_devices_fuzz.cpp DEPS vorn::discovery)
