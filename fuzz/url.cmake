vorn_fuzz(url_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/url_fuzz.cpp DEPS vorn::url)
