target_sources(asset_settings_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../util/support/temp_dir.cpp)
