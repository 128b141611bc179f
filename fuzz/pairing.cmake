vorn_fuzz(pairing_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pairing_fuzz.cpp DEPS vorn::pairing)
