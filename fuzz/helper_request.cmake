vorn_fuzz(helper_request_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/helper_request_fuzz.cpp DEPS vorn::storageadmin)
