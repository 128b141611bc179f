vorn_fuzz(phone_configuration_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/phone_configuration_fuzz.cpp DEPS vorn::backend)
