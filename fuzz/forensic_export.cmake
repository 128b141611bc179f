vorn_fuzz(forensic_export_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/forensic_export_fuzz.cpp DEPS vorn::backend)
