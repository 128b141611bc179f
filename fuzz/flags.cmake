vorn_fuzz(flags_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/flags_fuzz.cpp DEPS vorn::flags)
