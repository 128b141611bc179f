vorn_fuzz(usb_export_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usb_export_fuzz.cpp DEPS vorn::backend)
