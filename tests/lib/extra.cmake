# The set-up test builds the application over a temporary data folder with the util tests' helper.
target_sources(lib_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../util/support/temp_dir.cpp)
