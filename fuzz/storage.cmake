vorn_fuzz(storage_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage_fuzz.cpp DEPS vorn::backend)
