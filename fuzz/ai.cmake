vorn_fuzz(ai_output_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ai_output_fuzz.cpp DEPS vorn::backend_ai)
