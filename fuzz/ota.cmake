vorn_fuzz(ota_offer_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ota_offer_fuzz.cpp DEPS vorn::backend_ota)
