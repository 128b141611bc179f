vorn_fuzz(onvif_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/onvif_fuzz.cpp DEPS vorn::backend)
