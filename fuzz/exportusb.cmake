vorn_fuzz(exportusb_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/exportusb_fuzz.cpp DEPS vorn::exportusb)
