vorn_fuzz(live_wall_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/live_wall_fuzz.cpp DEPS vorn::backend)
