vorn_fuzz(cloudservice_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cloudservice_fuzz.cpp DEPS vorn::cloudservice)
