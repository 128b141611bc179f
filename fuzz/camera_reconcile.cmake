vorn_fuzz(camera_reconcile_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/camera_reconcile_fuzz.cpp DEPS vorn::storageadmin)
