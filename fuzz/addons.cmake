vorn_fuzz(addons_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/addons_fuzz.cpp DEPS vorn::backend)
