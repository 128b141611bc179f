vorn_fuzz(network_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/network_fuzz.cpp DEPS vorn::backend)
