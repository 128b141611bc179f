vorn_fuzz(package_bundle_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/package_bundle_fuzz.cpp DEPS vorn::storageadmin LibArchive::LibArchive)
