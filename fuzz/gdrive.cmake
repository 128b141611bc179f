vorn_fuzz(gdrive_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gdrive_fuzz.cpp DEPS vorn::backend_cloud)
