vorn_fuzz(semantic_search_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/semantic_search_fuzz.cpp DEPS vorn::backend_ai)
