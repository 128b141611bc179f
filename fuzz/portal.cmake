vorn_fuzz(portal_answer_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/portal_answer_fuzz.cpp DEPS vorn::backend_portal)
vorn_fuzz(portal_roster_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/portal_roster_fuzz.cpp DEPS vorn::backend_portal)
