# The RFQ tests share the temporary-folder helper of the util tests.
target_sources(rfq_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../util/support/temp_dir.cpp)
