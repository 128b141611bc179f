vorn_fuzz(webhook_list_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webhook_list_fuzz.cpp DEPS vorn::backend_cloud vorn::url)
