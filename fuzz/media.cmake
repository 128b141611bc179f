vorn_fuzz(media_sniff_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_sniff_fuzz.cpp DEPS vorn::backend)
vorn_fuzz(media_image_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_image_fuzz.cpp DEPS vorn::backend)
