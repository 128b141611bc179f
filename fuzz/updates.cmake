vorn_fuzz(update_feeds_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/update_feeds_fuzz.cpp DEPS vorn::updates vorn::url)
vorn_fuzz(update_envelope_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/update_envelope_fuzz.cpp DEPS vorn::updates vorn::crypto)
vorn_fuzz(update_manifest_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/update_manifest_fuzz.cpp DEPS vorn::updates vorn::crypto)
