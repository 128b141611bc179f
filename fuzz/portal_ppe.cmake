vorn_fuzz(portal_ppe_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/portal_ppe_fuzz.cpp DEPS vorn::backend_portal)
